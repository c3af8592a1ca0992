// hopvane-report on a large result file: 1000 targets x 100 cycles
// (100,000 lines, generated), read, collected and drawn into one page.
// Prints the time of the whole program and the page's size; then, when
// /usr/bin/chromium is there, how long headless Chromium takes to load the
// page as the page itself reports it (dom_loaded_s, loaded_s: the
// DOMContentLoaded and load events), and the wall time of whole Chromium
// runs: up to the screenshot of the loaded page (run_loaded_s), up to the
// screenshot after every section was drawn (run_all_drawn_s), and on an
// empty page (run_empty_page_s: Chromium's own start and stop).
//
//   build/bench/report_render_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "report/report_program.h"
#include "report/report_time.h"
#include "run/result_line.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTargets = 1000;
constexpr int kCycles = 100;
constexpr int kSnt = 10;

// Removed at exit; built on first use, so it outlives every user.
struct WorkDirectory {
  fs::path path = fs::temp_directory_path() / ("hopvane-report-bench-" + std::to_string(getpid()));
  WorkDirectory() { fs::create_directories(path); }
  ~WorkDirectory() { fs::remove_all(path); }
};

fs::path WorkDir() {
  static const WorkDirectory dir;
  return dir.path;
}

std::string Address(int a, int b, int c) {
  return "10." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

// A mix like a real fleet's: most paths clean, some with loss near the
// destination, some never reaching it, some changing route halfway.
MtrResult Report(int target, int cycle, std::mt19937& random) {
  MtrResult report;
  report.NodeName = "edge-" + std::to_string(target % 7);
  report.TargetNode = "target-" + std::to_string(target);
  report.Operator = "transit-" + std::to_string(target % 5);
  report.Timestamp = FormatWallTime(*ParseWallTime("2026-12-15 00:00:00") + cycle * 60);
  report.SrcAddress = "192.0.2." + std::to_string(target % 7 + 1);
  report.DestAddress = Address(200, target / 250, target % 250 + 1);
  const int length = 5 + target % 9;
  const bool unreached = target % 20 == 0;
  const bool lossy = target % 10 == 3;
  const bool changes = target % 20 == 7 && cycle >= kCycles / 2;
  std::uniform_int_distribution<int> jitter(0, 400000);
  std::bernoulli_distribution lost(0.15);
  const int hops = unreached ? 29 : length;
  for (int ttl = 1; ttl <= hops; ++ttl) {
    IcmpHop hop;
    hop.TTL = ttl;
    hop.Snt = kSnt;
    const bool last = ttl == length;
    const bool silent = (unreached && ttl > length - 2) || (ttl == 2 && target % 4 == 1);
    int answered = silent ? 0 : kSnt;
    if (lossy && last) {
      answered = 0;
      for (int probe = 0; probe < kSnt; ++probe) answered += lost(random) ? 0 : 1;
    }
    hop.Host = silent ? "???" : last ? report.DestAddress : Address(ttl, changes ? 9 : target % 3, target % 250);
    hop.Address = hop.Host;
    hop.Success = answered > 0;
    if (answered > 0) {
      const Nanos base = 1000000LL * ttl + (target % 50) * 100000;
      hop.BestTime = base;
      hop.AvgTime = (base + jitter(random)) / 1000 * 1000;
      hop.WrstTime = hop.AvgTime + jitter(random);
      hop.LastTime = hop.AvgTime;
    }
    hop.Loss = static_cast<float>(kSnt - answered) / static_cast<float>(kSnt) * 100.0f;
    report.Hops.push_back(hop);
  }
  return report;
}

const fs::path& ResultFile() {
  static const fs::path path = [] {
    fs::path file = WorkDir() / "result.log";
    std::ofstream out(file);
    std::mt19937 random(7);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      for (int target = 0; target < kTargets; ++target)
        out << MarshalMtrResult(Report(target, cycle, random)).value() << '\n';
    }
    return file;
  }();
  return path;
}

void BM_Render100kLines(benchmark::State& state) {
  const fs::path input = ResultFile();
  const fs::path page = WorkDir() / "report.html";
  const std::vector<std::string> args = {"-o", page.string(), input.string()};
  for (auto _ : state) {
    if (RunReportProgram("hopvane-report", args, stdout, stderr) != 0) state.SkipWithError("hopvane-report failed");
  }
  state.counters["lines"] = kTargets * kCycles;
  state.counters["input_MB"] = static_cast<double>(fs::file_size(input)) / 1e6;
  state.counters["page_MB"] = static_cast<double>(fs::file_size(page)) / 1e6;
}
BENCHMARK(BM_Render100kLines)->Unit(benchmark::kMillisecond)->Iterations(3);

// Logs, from inside the page, when it was loaded (DOMContentLoaded, load)
// and when its script had drawn every section, in ms since navigation.
constexpr char kTimingProbe[] =
    "<script>addEventListener('load',function(){var n=performance.getEntriesByType('navigation')[0];"
    "console.log('TIMING dcl='+Math.round(n.domContentLoadedEventEnd)+' load='+Math.round(n.loadEventStart));});"
    "(function(){var o=new MutationObserver(function(){if(document.documentElement.hasAttribute('data-drawn')){"
    "o.disconnect();console.log('TIMING drawn='+Math.round(performance.now()));}});"
    "o.observe(document.documentElement,{attributes:true});})();</script>";

// Opens `page` in headless Chromium (a screenshot once loaded, and after
// the page's idle drawing) and returns the console's TIMING lines; also
// the wall time of the whole Chromium run in `seconds`.
std::string ChromiumTimings(const fs::path& page, double* seconds, const std::string& extra = "") {
  const fs::path profile = WorkDir() / "chromium-profile";
  fs::remove_all(profile);
  fs::create_directories(profile);
  const fs::path log = WorkDir() / "chromium.log";
  const std::string command =
      "timeout 300 /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync --user-data-dir=" +
      profile.string() + " --enable-logging=stderr --v=0 --window-size=1200,900 " + extra +
      " --screenshot=" + (WorkDir() / "shot.png").string() + " 'file://" + page.string() + "' >/dev/null 2>" +
      log.string();
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  *seconds = status == 0 ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : -1;
  std::ifstream in(log);
  std::string timings;
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("TIMING ");
    if (at != std::string::npos) timings += line.substr(at + 7, line.find('"', at) - at - 7) + " ";
  }
  return timings;
}

double Field(const std::string& timings, const std::string& name) {
  const size_t at = timings.find(name + "=");
  return at == std::string::npos ? -1 : std::stod(timings.substr(at + name.size() + 1)) / 1000.0;
}

void BM_ChromiumOpensPage(benchmark::State& state) {
  if (access("/usr/bin/chromium", X_OK) != 0) {
    state.SkipWithError("no /usr/bin/chromium");
    return;
  }
  const fs::path page = WorkDir() / "report.html";
  if (!fs::exists(page)) {
    const std::vector<std::string> args = {"-o", page.string(), ResultFile().string()};
    RunReportProgram("hopvane-report", args, stdout, stderr);
  }
  // A copy with the timing probe; the page itself stays as written.
  std::ifstream in(page);
  std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  html.insert(html.find("<head>") + 6, kTimingProbe);
  const fs::path probed = WorkDir() / "probed.html";
  std::ofstream(probed) << html;
  std::ofstream(WorkDir() / "empty.html") << "<!DOCTYPE html><html><head></head><body></body></html>";

  // The screenshot is taken once the page has loaded; with a virtual time
  // budget Chromium first runs the page's idle drawing to its end.
  double emptyRun = 0, reportRun = 0, drawnRun = 0;
  std::string timings;
  for (auto _ : state) {
    ChromiumTimings(WorkDir() / "empty.html", &emptyRun);
    timings = ChromiumTimings(probed, &reportRun);
    ChromiumTimings(probed, &drawnRun, "--virtual-time-budget=600000");
  }
  if (emptyRun < 0 || reportRun < 0 || drawnRun < 0) state.SkipWithError("chromium failed");
  state.counters["dom_loaded_s"] = Field(timings, "dcl");
  state.counters["loaded_s"] = Field(timings, "load");
  state.counters["run_loaded_s"] = reportRun;
  state.counters["run_all_drawn_s"] = drawnRun;
  state.counters["run_empty_page_s"] = emptyRun;
}
BENCHMARK(BM_ChromiumOpensPage)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
