// labels: unit;concurrency
// The measurement server in process: its start-up entries, the cycle, the
// source-address policy, the timer's reload and the task's report fields.
// Targets here never reach a network: a destination that is no address, or
// max_hops 1, makes every run finish without sending a probe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "output/logger.h"
#include "server/mtr_server.h"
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

  std::unique_ptr<TempDir> temp_;
  fs::path dir_;
  std::FILE* log_ = nullptr;
};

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
        "Start Mtr from 0.0.0.0 to 192.0.2.4"},
       2},
      {false,
       {"Invalid source address: 203.0.113.77 set to default", "Start Mtr from 0.0.0.0 to 192.0.2.1",
        "Invalid source address: 127.000.000.001 set to default", "Start Mtr from 0.0.0.0 to 192.0.2.2",
        "Start Mtr from 127.0.0.1 to 192.0.2.3", "Start Mtr from 0.0.0.0 to 192.0.2.4"},
       4},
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
                3);
    }
  }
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
