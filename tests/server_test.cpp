// labels: unit;concurrency
// The measurement server in process: its start-up entries, the cycle, the
// source-address policy, the timer's reload and the task's report fields.
// Targets here never reach a network: a destination that is no address, or
// max_hops 1, makes every run finish without sending a probe, or a scripted
// probe (SetProbeForTesting) stands in for the real one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "metrics/daemon_metrics.h"
#include "output/logger.h"
#include "server/mtr_server.h"
#include "server/start_offset.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::tmpfile();
    SetLogFdForTesting(fileno(log_));
    auto made = TempDir::Make("server");
    ASSERT_TRUE(made.ok()) << made.error().message();
    temp_ = std::move(made.value());
    dir_ = temp_->path();
  }
  void ResetLog() {
    std::FILE* fresh = std::tmpfile();
    SetLogFdForTesting(fileno(fresh));
    std::fclose(log_);
    log_ = fresh;
  }
  void TearDown() override {
    SetLogFdForTesting(-1);
    std::fclose(log_);
  }

  std::shared_ptr<Config> LoadConfig(const std::string& yaml) {
    std::ofstream(dir_ / "config.yaml") << yaml;
    auto config = NewConfig((dir_ / "config.yaml").string());
    EXPECT_TRUE(config.ok()) << (config.ok() ? "" : config.error().message());
    return config.ok() ? config.value() : nullptr;
  }

  std::shared_ptr<FileLogger> ResultFile() {
    auto logger = NewFileLogger((dir_ / "result.log").string());
    EXPECT_TRUE(logger.ok());
    return logger.value();
  }

  std::vector<std::string> ResultLines() {
    std::ifstream in(dir_ / "result.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Log entries without their date prefix.
  std::vector<std::string> LogMessages() {
    std::fflush(log_);
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    while ((n = pread(fileno(log_), buffer, sizeof buffer, offset)) > 0) {
      text.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    std::vector<std::string> messages;
    std::istringstream lines(text);
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    for (std::string line; std::getline(lines, line);) messages.push_back(std::regex_replace(line, prefix, ""));
    return messages;
  }

  // Runs the server until `lines` result lines exist (or a generous bound),
  // then stops it and waits for the loop and its tasks to end.
  void RunUntilLines(const std::shared_ptr<MtrServer>& server, size_t lines) {
    std::thread loop([&] { server->Run(); });
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (ResultLines().size() < lines && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    server->Stop();
    loop.join();
    server->WaitForTasksForTesting();
  }

  // Waits until the log holds `count` entries starting with `start`, or a
  // generous bound passes; returns how many it holds.
  size_t WaitForEntries(const std::string& start, size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      size_t found = 0;
      for (const std::string& message : LogMessages()) found += message.starts_with(start) ? 1 : 0;
      if (found >= count || std::chrono::steady_clock::now() >= deadline) return found;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::unique_ptr<TempDir> temp_;
  fs::path dir_;
  std::FILE* log_ = nullptr;
};

double ProbeRateFitsGauge() {
  for (const auto& weak : Metrics().Collectables()) {
    auto collectable = weak.lock();
    if (!collectable) continue;
    for (const prometheus::MetricFamily& family : collectable->Collect()) {
      if (family.name == "hopvane_probe_rate_fits") return family.metric.at(0).gauge.value;
    }
  }
  return -1;
}

// hopvane_probes_sent_total of both families, summed.
double ProbesSentCounter() {
  double sum = 0;
  for (const auto& weak : Metrics().Collectables()) {
    auto collectable = weak.lock();
    if (!collectable) continue;
    for (const prometheus::MetricFamily& family : collectable->Collect()) {
      if (family.name != "hopvane_probes_sent_total") continue;
      for (const prometheus::ClientMetric& metric : family.metric) sum += metric.counter.value;
    }
  }
  return sum;
}

// Probes scripted in place of the real ones (RunMtr's seam): no privilege
// or network is needed to make them leave, or fail before they do.
IcmpResult LeftAndLost(const std::string&, const std::string&, int64_t, int64_t, std::chrono::nanoseconds, int64_t) {
  return IcmpResult::Unanswered(Error("read ip4 0.0.0.0: i/o timeout"));
}
IcmpResult NoRoute(const std::string&, const std::string& destination, int64_t, int64_t, std::chrono::nanoseconds,
                   int64_t) {
  return IcmpResult::Failed(Error("dial udp " + destination + ":443: connect: network is unreachable"));
}

TEST_F(ServerTest, FirstCycleStartsAtOnceWithOneReportPerTarget) {
  auto config = LoadConfig(R"(
node_name: file-node
interval: 3600
max_hops: 3
ping_count: 2
targets:
  - {dst: not-an-ip, target_node: far-a, operator: "AS&T <x>"}
  - {dst: not-an-ip, target_node: far-b}
)");
  ASSERT_TRUE(config);
  config->NodeName = "cli-node";
  auto server = NewMtrServer(config, ResultFile(), true);
  RunUntilLines(server, 2);

  auto lines = ResultLines();
  ASSERT_EQ(lines.size(), 2u);
  std::sort(lines.begin(), lines.end());
  static const std::regex expected(
      R"(^\{"NodeName":"cli-node","TargetNode":"far-a","Operator":"AS\\u0026T \\u003cx\\u003e","Timestamp":"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}","DestAddress":"not-an-ip","Hops":\[\{"Success":false,"Address":"\?\?\?","Host":"\?\?\?","N":0,"TTL":1,"Snt":2,"LastTime":0,"AvgTime":0,"BestTime":0,"WrstTime":0,"Loss":100\},\{"Success":false,"Address":"\?\?\?","Host":"\?\?\?","N":0,"TTL":2,"Snt":2,"LastTime":0,"AvgTime":0,"BestTime":0,"WrstTime":0,"Loss":100\}\]\}$)");
  EXPECT_TRUE(std::regex_match(lines[0], expected)) << lines[0];
  EXPECT_NE(lines[1].find(R"("TargetNode":"far-b","Timestamp")"), std::string::npos) << lines[1];

  auto messages = LogMessages();
  ASSERT_GE(messages.size(), 6u);
  EXPECT_EQ(messages[0], "Initialize ticker interval 3600s");
  EXPECT_TRUE(std::regex_match(messages[1], std::regex(R"(Load local IP addresses: \[.*127\.0\.0\.1.*\])")))
      << messages[1];
  EXPECT_EQ(messages[2], "Node name: cli-node");
  EXPECT_EQ(messages[3], "Start Server");
  EXPECT_EQ(messages[4], "Start Mtr from  to not-an-ip");
  EXPECT_EQ(messages[5], "Start Mtr from  to not-an-ip");
  EXPECT_EQ(messages.back(), "Stop Server");
}

TEST_F(ServerTest, SourceAddressPolicy) {
  struct Case {
    bool skip;
    std::vector<std::string> expected_messages;
    size_t lines;
  };
  const Case cases[] = {
      {true,
       {"Invalid source address, skip Mtr from 203.0.113.77 to 192.0.2.1",
        "Invalid source address, skip Mtr from 127.000.000.001 to 192.0.2.2", "Start Mtr from 127.0.0.1 to 192.0.2.3",
        "Start Mtr from 0.0.0.0 to 192.0.2.4", "Invalid source address, skip Mtr from 203.0.113.77 to 192.0.2.5 tcp/443"},
       2},
      {false,
       {"Invalid source address: 203.0.113.77 set to default", "Start Mtr from 0.0.0.0 to 192.0.2.1",
        "Invalid source address: 127.000.000.001 set to default", "Start Mtr from 0.0.0.0 to 192.0.2.2",
        "Start Mtr from 127.0.0.1 to 192.0.2.3", "Start Mtr from 0.0.0.0 to 192.0.2.4",
        "Invalid source address: 203.0.113.77 set to default", "Start Mtr from 0.0.0.0 to 192.0.2.5 tcp/443"},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip ? "skipping" : "no skip");
    fs::remove(dir_ / "result.log");
    ResetLog();
    // max_hops 1 probes nothing, so these documentation addresses see no traffic.
    auto config = LoadConfig(R"(
interval: 3600
max_hops: 1
targets:
  - {src: 203.0.113.77, dst: 192.0.2.1}
  - {src: 127.000.000.001, dst: 192.0.2.2}
  - {src: 127.0.0.1, dst: 192.0.2.3}
  - {dst: 192.0.2.4}
  - {src: 203.0.113.77, dst: 192.0.2.5, protocol: tcp}
)");
    ASSERT_TRUE(config);
    auto server = NewMtrServer(config, ResultFile(), c.skip);
    RunUntilLines(server, c.lines);
    auto messages = LogMessages();
    std::vector<std::string> cycle(messages.begin() + 4, messages.end() - 1);
    EXPECT_EQ(cycle, c.expected_messages);
    auto lines = ResultLines();
    ASSERT_EQ(lines.size(), c.lines);
    for (const auto& line : lines) EXPECT_NE(line.find(R"("Hops":[])"), std::string::npos) << line;
    if (!c.skip) {
      // The emptied source shows as the default source in the report.
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.find(R"("SrcAddress":"0.0.0.0")") != l.npos; }),
                4);
    }
  }
}

// One destination probed by icmp, tcp and udp is three targets: three runs
// in one cycle (none waits for another), each started with its probes named
// and reporting the protocol and port it was given.
TEST_F(ServerTest, ProtocolAndPortOfATargetReachItsRun) {
  auto config = LoadConfig(R"(
interval: 3600
max_hops: 1
targets:
  - {dst: 192.0.2.1}
  - {dst: 192.0.2.1, protocol: tcp}
  - {dst: 192.0.2.1, protocol: udp, port: 53}
)");
  ASSERT_TRUE(config);
  auto server = NewMtrServer(config, ResultFile(), true);
  RunUntilLines(server, 3);

  auto messages = LogMessages();
  std::vector<std::string> cycle(messages.begin() + 4, messages.end() - 1);
  EXPECT_EQ(cycle, (std::vector<std::string>{"Start Mtr from 0.0.0.0 to 192.0.2.1",
                                             "Start Mtr from 0.0.0.0 to 192.0.2.1 tcp/443",
                                             "Start Mtr from 0.0.0.0 to 192.0.2.1 udp/53"}));
  auto lines = ResultLines();
  std::sort(lines.begin(), lines.end());
  static const std::regex prefix(R"(^\{"Timestamp":"[^"]*",)");
  for (std::string& line : lines) line = std::regex_replace(line, prefix, "{");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"SrcAddress":"0.0.0.0","DestAddress":"192.0.2.1","Hops":[]})",
                       R"({"SrcAddress":"0.0.0.0","DestAddress":"192.0.2.1","Protocol":"tcp","Port":443,"Hops":[]})",
                       R"({"SrcAddress":"0.0.0.0","DestAddress":"192.0.2.1","Protocol":"udp","Port":53,"Hops":[]})",
                   }));
  // Three paths in the metrics, told apart by their protocol and port.
  std::set<std::string> paths;
  for (const prometheus::MetricFamily& family : Metrics().paths().Collect()) {
    if (family.name != "hopvane_path_hops") continue;
    for (const auto& metric : family.metric) {
      std::string labels;
      for (const auto& label : metric.label) labels += label.name + "=" + label.value + ",";
      paths.insert(labels);
    }
  }
  const std::string path = "target_node=,operator=,src=0.0.0.0,dst=192.0.2.1,";
  EXPECT_EQ(paths, (std::set<std::string>{path + "protocol=icmp,port=,", path + "protocol=tcp,port=443,",
                                          path + "protocol=udp,port=53,"}));
}

TEST_F(ServerTest, EmptyTargetListLogsNothingPerCycle) {
  auto config = LoadConfig("interval: 1\n");
  ASSERT_TRUE(config);
  auto server = NewMtrServer(config, ResultFile(), true);
  std::thread loop([&] { server->Run(); });
  std::this_thread::sleep_for(2500ms);  // the first cycle and at least one tick
  server->Stop();
  loop.join();
  auto messages = LogMessages();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[3], "Start Server");
  EXPECT_EQ(messages[4], "Stop Server");
  EXPECT_TRUE(ResultLines().empty());
}

TEST_F(ServerTest, ReloadRetunesTheTimerOnlyWhenTheIntervalChanged) {
  auto config = LoadConfig("interval: 3600\n");
  ASSERT_TRUE(config);
  auto server = NewMtrServer(config, ResultFile(), true);
  server->Reload();  // before Run: nothing to retune
  std::thread loop([&] { server->Run(); });
  // Once "Start Server" is out, the timer exists.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (LogMessages().size() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(config->Reload().ok());
  server->Reload();  // unchanged
  std::ofstream(dir_ / "config.yaml") << "interval: 1\n";
  ASSERT_TRUE(config->Reload().ok());
  server->Reload();  // changed: the next tick comes one second later
  auto before_tick = LogMessages().size();
  std::this_thread::sleep_for(1500ms);
  server->Stop();
  loop.join();
  auto messages = LogMessages();
  ASSERT_EQ(before_tick, 5u);
  EXPECT_EQ(messages[0], "Initialize ticker interval 3600s");
  EXPECT_EQ(messages[4], "Reset ticker interval to 1s");
  EXPECT_EQ(messages.back(), "Stop Server");
}

TEST_F(ServerTest, StopBeforeRunStillRunsTheFirstCycle) {
  auto config = LoadConfig("interval: 3600\nmax_hops: 1\ntargets: [{dst: 192.0.2.9}]\n");
  ASSERT_TRUE(config);
  auto server = NewMtrServer(config, ResultFile(), true);
  server->Stop();
  server->Run();
  // The task must not outlive the test: its lease goes back to the
  // process-wide pool.
  server->WaitForTasksForTesting();
  auto messages = LogMessages();
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[4], "Start Mtr from 0.0.0.0 to 192.0.2.9");
  EXPECT_EQ(messages[5], "Stop Server");
}

// ---- paced cycles ----------------------------------------------------------

// Targets that reach no network: a destination that is no address sends
// nothing and so takes no send slot; only the start times are paced.
std::string PacedTargets(int count) {
  std::string yaml = "targets:\n";
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "t-%02d", i);
    yaml += std::string("  - {dst: ") + name + ", target_node: node-" + name + ", operator: op}\n";
  }
  return yaml;
}

// With a rate, each target starts at its own offset into the interval, in
// the same order every cycle. Only lower bounds on the times: a busy machine
// can make a start late, never early.
TEST_F(ServerTest, PacedCycleStartsEachTargetAtItsOffsetInTheSameOrder) {
  constexpr int kTargets = 12;
  constexpr int kCycles = 3;
  constexpr std::chrono::seconds kInterval{2};
  auto config = LoadConfig("interval: 2\nmax_hops: 1\nprobe_rate: 1000\n" + PacedTargets(kTargets));
  ASSERT_TRUE(config);
  auto server = NewMtrServer(config, ResultFile(), true);

  std::vector<std::pair<std::string, std::chrono::milliseconds>> expected;  // destination, offset
  for (const MtrTarget& target : config->GetTargets()) {
    RunKey key{"", target.Dst, target.TargetNode, target.Operator};
    expected.emplace_back(target.Dst, StartOffset(key, kInterval));
  }
  std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.second < b.second; });
  ASSERT_GT(expected.back().second - expected.front().second, 500ms) << "offsets this close show no spread";

  const auto before = std::chrono::steady_clock::now();
  std::thread loop([&] { server->Run(); });
  // Each start line as it appears, with the time it was first seen.
  std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> starts;
  auto deadline = before + 60s;
  while (starts.size() < static_cast<size_t>(kTargets * kCycles) && std::chrono::steady_clock::now() < deadline) {
    std::vector<std::string> seen;
    for (const std::string& message : LogMessages()) {
      if (message.starts_with("Start Mtr from ")) seen.push_back(message);
    }
    const auto now = std::chrono::steady_clock::now() - before;
    for (size_t i = starts.size(); i < seen.size(); ++i) starts.emplace_back(seen[i], now);
    std::this_thread::sleep_for(5ms);
  }
  server->Stop();
  loop.join();
  server->WaitForTasksForTesting();

  ASSERT_GE(starts.size(), static_cast<size_t>(kTargets * kCycles));
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    for (int i = 0; i < kTargets; ++i) {
      const auto& [line, seen] = starts[cycle * kTargets + i];
      EXPECT_EQ(line, "Start Mtr from  to " + expected[i].first) << "cycle " << cycle << " place " << i;
      EXPECT_GE(seen, cycle * kInterval + expected[i].second) << line << " in cycle " << cycle;
    }
  }
}

// A stop ends the wait for the next offset at once; the targets still to
// come are not started.
TEST_F(ServerTest, StopEndsThePacedCycleAtOnce) {
  auto config = LoadConfig("interval: 3600\nmax_hops: 1\nprobe_rate: 10\n" + PacedTargets(40));
  ASSERT_TRUE(config);
  auto server = NewMtrServer(config, ResultFile(), true);
  std::thread loop([&] { server->Run(); });
  ASSERT_EQ(WaitForEntries("Start Server", 1), 1u);
  std::this_thread::sleep_for(200ms);
  const auto stopped = std::chrono::steady_clock::now();
  server->Stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
  server->WaitForTasksForTesting();
  auto messages = LogMessages();
  EXPECT_EQ(messages.back(), "Stop Server");
  size_t started = 0;
  for (const std::string& message : messages) started += message.starts_with("Start Mtr from ") ? 1 : 0;
  // Offsets are spread over an hour: a few, if any, fall into the first
  // moments, never most of them.
  EXPECT_LT(started, 10u);
}

// Runs of four probes each (two TTLs, two rounds), each of which leaves and
// is lost: four targets send 16 a cycle, which one probe a second in one
// second cannot carry. Said once, not every cycle; said again after a cycle
// fitted in between.
TEST_F(ServerTest, ProbesThatCannotFitAreSaidOnceUntilTheyFitAgain) {
  const std::string targets = PacedTargets(4);
  const std::string misfit = "Probe rate 1/s cannot fit 16 probes per cycle in 1s";
  auto config = LoadConfig("interval: 1\nmax_hops: 3\nping_count: 2\nprobe_rate: 1\n" + targets);
  ASSERT_TRUE(config);
  auto server = NewMtrServer(config, ResultFile(), true);
  server->SetProbeForTesting(LeftAndLost);
  std::thread loop([&] { server->Run(); });
  // The first cycle knows no run yet; the second and third do not fit.
  ASSERT_EQ(WaitForEntries("Start Mtr from ", 12), 12u);
  EXPECT_EQ(WaitForEntries(misfit, 1), 1u);
  EXPECT_EQ(ProbeRateFitsGauge(), 0);

  std::ofstream(dir_ / "config.yaml") << "interval: 1\nmax_hops: 3\nping_count: 2\nprobe_rate: 100\n" + targets;
  ASSERT_TRUE(config->Reload().ok());
  // Two more cycles: at least one whole one at the new rate.
  ASSERT_EQ(WaitForEntries("Start Mtr from ", 20), 20u);
  EXPECT_EQ(ProbeRateFitsGauge(), 1);

  std::ofstream(dir_ / "config.yaml") << "interval: 1\nmax_hops: 3\nping_count: 2\nprobe_rate: 1\n" + targets;
  ASSERT_TRUE(config->Reload().ok());
  ASSERT_EQ(WaitForEntries("Start Mtr from ", 32), 32u);
  server->Stop();
  loop.join();
  server->WaitForTasksForTesting();
  size_t said = 0;
  for (const std::string& message : LogMessages()) said += message == misfit ? 1 : 0;
  EXPECT_EQ(said, 2u);
  EXPECT_EQ(ProbeRateFitsGauge(), 0);

  // Without a rate the gauge says it fits.
  std::ofstream(dir_ / "config.yaml") << "interval: 1\nmax_hops: 1\n";
  ASSERT_TRUE(config->Reload().ok());
  auto again = NewMtrServer(config, ResultFile(), true);
  again->Stop();
  again->Run();
  again->WaitForTasksForTesting();
  EXPECT_EQ(ProbeRateFitsGauge(), 1);
}

// A tcp target with no route fails every probe before its send: 145 lost
// probes a run (29 TTLs, 5 rounds), none of which leaves the host. They are
// not counted as sent, and at one probe a second they cost the cycle
// nothing: the rate fits, and nothing is said.
TEST_F(ServerTest, ProbesThatNeverLeftCostTheRateNothing) {
  auto config = LoadConfig(
      "interval: 1\nmax_hops: 30\nping_count: 5\nprobe_rate: 1\ntargets:\n  - {dst: 192.0.2.1, protocol: tcp}\n");
  ASSERT_TRUE(config);
  auto server = NewMtrServer(config, ResultFile(), true);
  server->SetProbeForTesting(NoRoute);
  const double sentBefore = ProbesSentCounter();
  std::thread loop([&] { server->Run(); });
  // From the second cycle on, the estimate knows the run of the first.
  ASSERT_EQ(WaitForEntries("Start Mtr from ", 3), 3u);
  server->Stop();
  loop.join();
  server->WaitForTasksForTesting();

  for (const std::string& message : LogMessages()) EXPECT_FALSE(message.starts_with("Probe rate")) << message;
  EXPECT_EQ(ProbeRateFitsGauge(), 1);
  EXPECT_EQ(ProbesSentCounter(), sentBefore);
  // The report is as ever: every TTL lost in every round.
  const std::vector<std::string> lines = ResultLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(R"("TTL":29,"Snt":5,"LastTime":0,"AvgTime":0,"BestTime":0,"WrstTime":0,"Loss":100})"),
            std::string::npos)
      << lines[0];
}

TEST(ReportTimestamp, LocalTimeZeroPadded) {
  const char* saved = std::getenv("TZ");
  std::string saved_tz = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatReportTimestamp(1709647619), "2024-03-05 14:06:59");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(FormatReportTimestamp(1709647619), "2024-03-05 19:36:59");
  if (saved)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// Between the stop sequence's Close of the sink and the exit, a task that
// finishes loses its line by design; the log stays quiet about it. Before
// the stop the same refusal is reported.
TEST_F(ServerTest, LinesRefusedAfterStopAreNotReported) {
  auto config = LoadConfig("interval: 3600\n");
  ASSERT_NE(config, nullptr);
  std::shared_ptr<FileLogger> sink = ResultFile();
  auto server = NewMtrServer(config, sink, true);
  ASSERT_TRUE(sink->Close().ok());
  server->processOutput("before the stop");
  server->Stop();
  server->processOutput("after the stop");
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"Write result error: write " + (dir_ / "result.log").string() +
                                                     ": file already closed"}));
}

}  // namespace
