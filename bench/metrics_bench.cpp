// What the metrics cost with 1000 targets of 8 hops: recording one finished
// report (paid by every measurement task, listener or not), building and
// serialising a whole exposition, and one full scrape over HTTP through the
// listener on loopback (what Prometheus waits for, and what the daemon
// spends per scrape). Prints bytes per scrape beside the times.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <prometheus/text_serializer.h>

#include <sys/resource.h>

#include <memory>
#include <string>

#include "metrics/daemon_metrics.h"
#include "metrics/metrics_listener.h"

namespace {

// Builds synthetic path reports, feeds them to the shared metrics object behind Metrics(), and
// times separate stages of its use. Report makes the input and FillPaths loads it once per
// process, so each benchmark can be run alone through a filter and still sees the full set of
// targets. The benchmarks then record further reports, collect the families in memory, or fetch
// the text over HTTP. Set-up sits before the state loop, which is the only part the library times.
constexpr int kTargets = 1000;
constexpr int kHops = 8;
constexpr const char* kListen = "127.0.0.1:19469";

MtrResult Report(int target) {
  MtrResult report;
  report.TargetNode = "node-" + std::to_string(target);
  report.Operator = "transit-" + std::to_string(target % 7);
  report.SrcAddress = "198.18.0.2";
  report.DestAddress = "198.19." + std::to_string(target / 250) + "." + std::to_string(target % 250);
  for (int ttl = 1; ttl <= kHops; ++ttl) {
    IcmpHop hop;
    hop.Success = ttl != 5;  // one silent router
    hop.Host = hop.Success ? "198.18." + std::to_string(ttl) + ".1" : "???";
    // The last hop must carry the destination's address, so this overrides the router address set
    // above.
    if (ttl == kHops) hop.Host = report.DestAddress;
    hop.Address = hop.Host;
    hop.TTL = ttl;
    hop.Snt = 5;
    hop.LastTime = 1'234'567 * ttl;
    hop.AvgTime = 1'200'000 * ttl;
    hop.BestTime = 1'100'000 * ttl;
    hop.WrstTime = 1'900'000 * ttl;
    hop.Loss = hop.Success ? 20 : 100;
    report.Hops.push_back(hop);
  }
  return report;
}

// The static initialiser runs its lambda once, however often the library re-enters a benchmark to
// settle its iteration count. Each target is started in the cycle before its report is counted.
void FillPaths() {
  static const bool filled = [] {
    MeasurementCycle cycle(std::chrono::seconds(60));
    for (int t = 0; t < kTargets; ++t) {
      MtrResult report = Report(t);
      cycle.Started({report.TargetNode, report.Operator, report.SrcAddress, report.DestAddress}, true);
      Metrics().CountMeasurementCompleted(report, 1'700'000'000);
    }
    return true;
  }();
  (void)filled;
}

void BM_RecordReport(benchmark::State& state) {
  FillPaths();
  std::vector<MtrResult> reports;
  for (int t = 0; t < kTargets; ++t) reports.push_back(Report(t));
  int next = 0;
  for (auto _ : state) {
    Metrics().CountMeasurementCompleted(reports[next], 1'700'000'000);
    // Round robin over the prebuilt reports: after 999 comes 0, so successive records touch
    // different paths.
    next = (next + 1) % kTargets;
  }
}
BENCHMARK(BM_RecordReport);

void BM_CollectAndSerialize(benchmark::State& state) {
  FillPaths();
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<prometheus::MetricFamily> families;
    for (const auto& weak : Metrics().Collectables()) {
      // The temporary from lock() lives to the end of the statement and so keeps the collectable
      // alive during Collect.
      auto collected = weak.lock()->Collect();
      families.insert(families.end(), std::make_move_iterator(collected.begin()),
                      std::make_move_iterator(collected.end()));
    }
    std::string text = prometheus::TextSerializer().Serialize(families);
    // Overwritten each time, so the counter shows the size of one exposition, not a sum.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CollectAndSerialize)->Unit(benchmark::kMillisecond);

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// curl treats a return value other than size * count as a write error and aborts the transfer, so
// the full amount is reported although the data is dropped.
size_t Discard(char*, size_t size, size_t count, void* total) {
  *static_cast<size_t*>(total) += size * count;
  return size * count;
}

void BM_HttpScrape(benchmark::State& state) {
  FillPaths();
  MetricsListener listener;
  listener.Apply(kListen);
  if (listener.address().empty()) {
    state.SkipWithError("cannot listen on 127.0.0.1:19469");
    return;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  const std::string url = std::string("http://") + kListen + "/metrics";
  size_t bytes = 0;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Keeps a proxy set in the environment from taking the loopback request.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_FORBID_REUSE, 1L);  // the server closes after each answer
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &bytes);
  // Read after set-up, so filling the metrics is not charged to the scrapes. 0.5 s of CPU over 100
  // iterations would give 5 ms per scrape.
  const double cpuBefore = ProcessCpuSeconds();
  for (auto _ : state) {
    bytes = 0;
    CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK) {
      static std::string message;
      message =
          std::string("scrape failed: ") + curl_easy_strerror(code) + " after " + std::to_string(bytes) + " bytes";
      state.SkipWithError(message.c_str());
      return;
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // The server's threads included (and curl's small share).
  state.counters["process_cpu_ms_per_scrape"] =
      (ProcessCpuSeconds() - cpuBefore) * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HttpScrape)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Collects the path series alone, without serialising.
void BM_CollectPathSeries(benchmark::State& state) {
  FillPaths();
  for (auto _ : state) benchmark::DoNotOptimize(Metrics().paths().Collect());
}
BENCHMARK(BM_CollectPathSeries)->Unit(benchmark::kMillisecond);

}  // namespace
