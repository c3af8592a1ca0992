// labels: netns
// The real daemon measuring the routed test network from its source host:
// one report per target per cycle, the cycle period, the report fields and
// the source-address policy, seen through the result file and the daemon's
// own diagnostic log.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"
#include "support/testnet.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

class DaemonNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { net_ = std::make_unique<TestNet>(); }
  static void TearDownTestSuite() { net_.reset(); }

  void SetUp() override {
    if (!net_->ok()) GTEST_SKIP() << net_->error();
    dir_ = fs::temp_directory_path() / ("hopvane-daemon-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    daemon_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static std::string Addr(const std::string& key) { return net_->Addr(key); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  void WriteConfig(const std::string& yaml) { std::ofstream(dir_ / "config.yaml") << yaml; }

  // Starts the daemon on the source host with the test's config and result file.
  void StartDaemon(std::vector<std::string> extra_args = {}) {
    std::vector<std::string> argv = {HOPVANE_BINARY, "-c", Path("config.yaml"), "-l", Path("result.log")};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    SubprocessOptions options;
    options.argv = net_->ExecArgv("src", argv);
    auto started = Subprocess::Start(options);
    ASSERT_TRUE(started.ok()) << started.error().message();
    daemon_ = std::move(started.value());
  }

  std::vector<json> Reports() {
    std::ifstream in(dir_ / "result.log");
    std::vector<json> reports;
    for (std::string line; std::getline(in, line);) reports.push_back(json::parse(line));
    return reports;
  }

  // Waits (generously) until the result file holds `count` reports.
  std::vector<json> WaitForReports(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto reports = Reports();
      if (reports.size() >= count) return reports;
      std::this_thread::sleep_for(50ms);
    }
    return Reports();
  }

  // The daemon's log entries so far, without their date prefix.
  std::vector<std::string> LogMessages() {
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::istringstream lines(daemon_->StderrSoFar());
    std::vector<std::string> messages;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(std::regex_search(line, prefix)) << line;
      messages.push_back(std::regex_replace(line, prefix, ""));
    }
    return messages;
  }

  static long Count(const std::vector<std::string>& messages, const std::string& text) {
    return std::count(messages.begin(), messages.end(), text);
  }

  static std::vector<std::string> HopHosts(const json& report) {
    std::vector<std::string> hosts;
    for (const auto& hop : report["Hops"]) hosts.push_back(hop["Host"]);
    return hosts;
  }

  static std::time_t ParseTimestamp(const std::string& text) {
    std::tm tm{};
    std::istringstream in(text);
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    tm.tm_isdst = -1;
    return std::mktime(&tm);
  }

  static std::unique_ptr<TestNet> net_;
  fs::path dir_;
  std::unique_ptr<Subprocess> daemon_;
};

std::unique_ptr<TestNet> DaemonNetnsTest::net_;

TEST_F(DaemonNetnsTest, MeasuresEveryTargetOncePerCycle) {
  WriteConfig("node_name: file-node\ninterval: 2\nping_count: 2\ntimeout_ms: 300\ntargets:\n"
              "  - {src: " + Addr("SRC4") + ", dst: " + Addr("DST4") + ", target_node: far-v4, operator: op-a}\n"
              "  - {dst: " + Addr("DST6") + ", target_node: far-v6, operator: op-b}\n"
              "  - {dst: " + Addr("DST6") + ", target_node: far-v6-again}\n");
  std::time_t before = std::time(nullptr);
  StartDaemon({"-n", "cli-node"});
  auto reports = WaitForReports(6);
  ASSERT_GE(reports.size(), 6u);

  // The first cycle's three reports, then the second cycle's.
  std::vector<json> first(reports.begin(), reports.begin() + 3);
  std::vector<json> second(reports.begin() + 3, reports.begin() + 6);
  auto by_node = [](std::vector<json> cycle) {
    std::sort(cycle.begin(), cycle.end(),
              [](const json& a, const json& b) { return a["TargetNode"] < b["TargetNode"]; });
    return cycle;
  };
  first = by_node(first);
  second = by_node(second);
  for (const auto* cycle : {&first, &second}) {
    const auto& v4 = (*cycle)[0];
    const auto& v6 = (*cycle)[1];
    const auto& v6_again = (*cycle)[2];
    EXPECT_EQ(v4["NodeName"], "cli-node");
    EXPECT_EQ(v4["TargetNode"], "far-v4");
    EXPECT_EQ(v4["Operator"], "op-a");
    EXPECT_EQ(v4["SrcAddress"], Addr("SRC4"));
    EXPECT_EQ(v4["DestAddress"], Addr("DST4"));
    EXPECT_EQ(HopHosts(v4), (std::vector<std::string>{Addr("HOP1_4"), Addr("HOP2_4"), Addr("HOP3_4"), Addr("DST4")}));
    EXPECT_EQ(v6["TargetNode"], "far-v6");
    EXPECT_EQ(v6["SrcAddress"], "::");
    EXPECT_EQ(HopHosts(v6), (std::vector<std::string>{Addr("HOP1_6"), Addr("HOP2_6"), Addr("HOP3_6"), Addr("DST6")}));
    // Two targets with one destination are two measurements.
    EXPECT_EQ(v6_again["TargetNode"], "far-v6-again");
    EXPECT_FALSE(v6_again.contains("Operator"));
    EXPECT_EQ(HopHosts(v6_again), HopHosts(v6));
  }
  // Timestamps are start times, the second cycle one interval after the first.
  std::time_t first_start = ParseTimestamp(first[0]["Timestamp"]);
  std::time_t second_start = ParseTimestamp(second[0]["Timestamp"]);
  EXPECT_GE(first_start, before);
  EXPECT_LE(first_start, before + 2);
  EXPECT_GE(second_start - first_start, 1);
  EXPECT_LE(second_start - first_start, 3);

  auto messages = LogMessages();
  ASSERT_GE(messages.size(), 9u);
  EXPECT_EQ(messages[0], "Use file output: " + Path("result.log"));
  EXPECT_EQ(messages[1], "Initialize Target Syncer ticker interval 30m");
  EXPECT_EQ(messages[2], "Start Target Syncer");
  EXPECT_TRUE(messages[3].starts_with("Get targets error: ")) << messages[3];
  EXPECT_EQ(messages[4], "Initialize ticker interval 2s");
  EXPECT_TRUE(messages[5].starts_with("Load local IP addresses: [")) << messages[5];
  EXPECT_NE(messages[5].find(" " + Addr("SRC4") + " "), std::string::npos) << messages[5];
  EXPECT_EQ(messages[6], "Node name: cli-node");
  EXPECT_EQ(messages[7], "Start Server");
  EXPECT_EQ(Count(messages, "Start Mtr from " + Addr("SRC4") + " to " + Addr("DST4")), 2);
  EXPECT_EQ(Count(messages, "Start Mtr from :: to " + Addr("DST6")), 4);
}

TEST_F(DaemonNetnsTest, SourceAddressPolicy) {
  const std::string foreign = "198.18.200.1";  // no interface of the source host has it
  const std::string config = "interval: 3600\nping_count: 1\ntimeout_ms: 300\ntargets:\n"
                             "  - {src: " + foreign + ", dst: " + Addr("DST4") + ", target_node: foreign}\n"
                             "  - {src: " + Addr("SRC4_2") + ", dst: " + Addr("DST4_2") + ", target_node: local}\n";
  struct Case {
    std::vector<std::string> args;
    size_t reports;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {{}, 1, {"Invalid source address, skip Mtr from " + foreign + " to " + Addr("DST4"),
               "Start Mtr from " + Addr("SRC4_2") + " to " + Addr("DST4_2")}},
      {{"-no-skip"}, 2, {"Invalid source address: " + foreign + " set to default",
                         "Start Mtr from 0.0.0.0 to " + Addr("DST4"),
                         "Start Mtr from " + Addr("SRC4_2") + " to " + Addr("DST4_2")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "skip" : "no skip");
    fs::remove(dir_ / "result.log");
    WriteConfig(config);
    StartDaemon(c.args);
    auto reports = WaitForReports(c.reports);
    ASSERT_EQ(reports.size(), c.reports);
    auto messages = LogMessages();
    auto start = std::find(messages.begin(), messages.end(), "Start Server");
    ASSERT_NE(start, messages.end());
    EXPECT_EQ(std::vector<std::string>(start + 1, messages.end()), c.entries);
    for (const auto& report : reports) {
      std::string expected_source = report["TargetNode"] == "local" ? Addr("SRC4_2") : "0.0.0.0";
      EXPECT_EQ(report["SrcAddress"], expected_source);
      EXPECT_EQ(HopHosts(report).back(), report["DestAddress"]);
    }
    daemon_.reset();
  }
}

TEST_F(DaemonNetnsTest, EmptyTargetListLogsNothingPerCycle) {
  WriteConfig("interval: 1\n");
  StartDaemon();
  ASSERT_TRUE(daemon_->WaitForStderrContaining("Start Server", 30s));
  std::this_thread::sleep_for(2500ms);  // the first cycle and two ticks
  ASSERT_EQ(daemon_->Signal(SIGINT).ok(), true);
  auto result = daemon_->Wait(30s);
  EXPECT_TRUE(result.ExitedWith(1)) << result.Describe();
  auto messages = LogMessages();
  auto start = std::find(messages.begin(), messages.end(), "Start Server");
  ASSERT_NE(start, messages.end());
  for (auto it = start + 1; it != messages.end(); ++it) {
    EXPECT_TRUE(*it == "Server Exit" || *it == "Stop Server" || *it == "Stop Target Syncer") << *it;
  }
  EXPECT_TRUE(Reports().empty());
}

}  // namespace
