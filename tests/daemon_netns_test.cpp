// labels: netns
// The real daemon measuring the routed test network from its source host:
// one report per target per cycle, the cycle period, the report fields and
// the source-address policy, seen through the result file and the daemon's
// own diagnostic log. The measuring tests run on both probe engines.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_in_testnet.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// Plain fixture for tests that run once with TEST_F; what depends on the probe engine goes in the
// parameterized fixture below.
class DaemonNetnsTest : public DaemonInTestNet {};

// A test that measures, with the probe engine of the parameter.
class DaemonMeasuringTest : public DaemonInTestNet, public ::testing::WithParamInterface<ProbeEngine> {
 protected:
  // Tests splice the result between other config lines with no separator, so it has to end with
  // its own newline.
  std::string EngineLine() const { return ProbeSocketsLine(GetParam()); }
};

// Each TEST_P below runs twice, once per engine. The generator's names become part of the test
// names, so they must differ and hold only characters gtest accepts.
INSTANTIATE_TEST_SUITE_P(Engines, DaemonMeasuringTest, ::testing::Values(ProbeEngine::kPerProbe, ProbeEngine::kShared),
                         [](const ::testing::TestParamInfo<ProbeEngine>& info) { return ProbeEngineName(info.param); });

TEST_P(DaemonMeasuringTest, MeasuresEveryTargetOncePerCycle) {
  // node_name is set here and again by -n below; the reports must carry the command line's value.
  // The second and third targets leave out src, and the third also operator, to show what the
  // report holds then.
  daemon_->WriteConfig("node_name: file-node\ninterval: 2\nping_count: 2\ntimeout_ms: 300\n" + EngineLine() +
                       "targets:\n"
                       "  - {src: " +
                       Addr("SRC4") + ", dst: " + Addr("DST4") +
                       ", target_node: far-v4, operator: op-a}\n"
                       "  - {dst: " +
                       Addr("DST6") +
                       ", target_node: far-v6, operator: op-b}\n"
                       "  - {dst: " +
                       Addr("DST6") + ", target_node: far-v6-again}\n");
  // Taken before the daemon starts, so no report may carry an earlier timestamp.
  std::time_t before = std::time(nullptr);
  ASSERT_NO_FATAL_FAILURE(StartOnSource({"-n", "cli-node"}));
  // Three targets over two cycles make six lines.
  auto reports = daemon_->WaitForReports(6);
  ASSERT_GE(reports.size(), 6u);

  // The first cycle's three reports, then the second cycle's.
  std::vector<json> first(reports.begin(), reports.begin() + 3);
  // Splitting by position relies on every line of cycle one being written before any of cycle two,
  // so runs have to finish within the 2 s interval.
  std::vector<json> second(reports.begin() + 3, reports.begin() + 6);
  // Runs of a cycle may finish in any order, so each cycle is sorted by name before it is indexed.
  // "far-v4" comes before "far-v6", which as a prefix comes before "far-v6-again": indexes 0, 1
  // and 2. The argument is a copy.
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
    EXPECT_EQ(HopHostsOf(v4), RealHops(4));
    EXPECT_EQ(v6["TargetNode"], "far-v6");
    EXPECT_EQ(v6["SrcAddress"], "::");
    EXPECT_EQ(HopHostsOf(v6), RealHops(6));
    // Two targets with one destination are two measurements.
    EXPECT_EQ(v6_again["TargetNode"], "far-v6-again");
    // Without an operator in the config the key is absent, not empty.
    EXPECT_FALSE(v6_again.contains("Operator"));
    EXPECT_EQ(HopHostsOf(v6_again), HopHostsOf(v6));
  }
  // Timestamps are start times, the second cycle one interval after the first.
  std::time_t first_start = ParseResultTimestamp(first[0]["Timestamp"]);
  std::time_t second_start = ParseResultTimestamp(second[0]["Timestamp"]);
  EXPECT_GE(first_start, before);
  EXPECT_LE(first_start, before + 2);
  // The stamps are compared in whole seconds, so a 2 s period can show as 1 to 3: starts at 11.01
  // and 12.99 differ by 1, starts at 10.99 and 13.00 by 3.
  EXPECT_GE(second_start - first_start, 1);
  EXPECT_LE(second_start - first_start, 3);

  auto messages = daemon_->Entries();
  // Keeps the fixed indexes 0 to 7 below in range; the start-up entries are checked in their exact
  // order.
  ASSERT_GE(messages.size(), 9u);
  EXPECT_EQ(messages[0], "Use file output: " + daemon_->ResultPath());
  EXPECT_EQ(messages[1], "Initialize Target Syncer ticker interval 30m");
  EXPECT_EQ(messages[2], "Start Target Syncer");
  EXPECT_TRUE(messages[3].starts_with("Get targets error: ")) << messages[3];
  EXPECT_EQ(messages[4], "Initialize ticker interval 2s");
  EXPECT_TRUE(messages[5].starts_with("Load local IP addresses: [")) << messages[5];
  // The spaces on both sides keep the address from matching inside a longer one.
  EXPECT_NE(messages[5].find(" " + Addr("SRC4") + " "), std::string::npos) << messages[5];
  EXPECT_EQ(messages[6], "Node name: cli-node");
  EXPECT_EQ(messages[7], "Start Server");
  // Exact counts: one IPv4 target over two cycles gives 2, two IPv6 targets give 4. They hold only
  // while no third cycle has logged its starts.
  EXPECT_EQ(CountEntries(messages, "Start Mtr from " + Addr("SRC4") + " to " + Addr("DST4")), 2u);
  EXPECT_EQ(CountEntries(messages, "Start Mtr from :: to " + Addr("DST6")), 4u);
}

// Runs one config twice, without and with -no-skip. The 3600 s interval leaves a single cycle, so
// the complete log after start-up can be compared.
TEST_P(DaemonMeasuringTest, SourceAddressPolicy) {
  const std::string foreign = "198.18.200.1";  // no interface of the source host has it
  const std::string config = "interval: 3600\nping_count: 1\ntimeout_ms: 300\n" + EngineLine() +
                             "targets:\n"
                             "  - {src: " +
                             foreign + ", dst: " + Addr("DST4") +
                             ", target_node: foreign}\n"
                             "  - {src: " +
                             Addr("SRC4_2") + ", dst: " + Addr("DST4_2") + ", target_node: local}\n";
  struct Case {
    std::vector<std::string> args;
    size_t reports;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {{},
       1,
       {"Invalid source address, skip Mtr from " + foreign + " to " + Addr("DST4"),
        "Start Mtr from " + Addr("SRC4_2") + " to " + Addr("DST4_2")}},
      {{"-no-skip"},
       2,
       {"Invalid source address: " + foreign + " set to default", "Start Mtr from 0.0.0.0 to " + Addr("DST4"),
        "Start Mtr from " + Addr("SRC4_2") + " to " + Addr("DST4_2")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "skip" : "no skip");
    daemon_ = std::make_unique<DaemonUnderTest>(dir_->path());
    // Both cases share one directory. The first case's leftover line would otherwise count towards
    // the two reports the second waits for. Removing a file that does not exist is no error.
    fs::remove(daemon_->ResultPath());
    daemon_->WriteConfig(config);
    ASSERT_NO_FATAL_FAILURE(StartOnSource(c.args));
    auto reports = daemon_->WaitForReports(c.reports);
    ASSERT_EQ(reports.size(), c.reports);
    auto messages = daemon_->Entries();
    // The shared engine names its receive buffer when it opens its first
    // socket, in among the runs' own lines.
    std::erase_if(messages, [](const std::string& m) { return m.starts_with("shared probe sockets: "); });
    auto start = std::find(messages.begin(), messages.end(), "Start Server");
    ASSERT_NE(start, messages.end());
    // Compares the whole remainder in order, so one extra or missing line fails. The daemon is
    // still running, so no shutdown entries are in it.
    EXPECT_EQ(std::vector<std::string>(start + 1, messages.end()), c.entries);
    for (const auto& report : reports) {
      std::string expected_source = report["TargetNode"] == "local" ? Addr("SRC4_2") : "0.0.0.0";
      EXPECT_EQ(report["SrcAddress"], expected_source);
      // The last hop being the destination shows that the run got through with the source it was
      // given.
      EXPECT_EQ(HopHostsOf(report).back(), report["DestAddress"]);
    }
    // Destroys this daemon before the next case builds its own; plain assignment at the top of the
    // loop would construct the new one first. After the last case daemon_ is null.
    daemon_.reset();
  }
}

TEST_F(DaemonNetnsTest, EmptyTargetListLogsNothingPerCycle) {
  daemon_->WriteConfig("interval: 1\n");
  ASSERT_NO_FATAL_FAILURE(StartOnSource());  // waits for "Start Server"
  std::this_thread::sleep_for(2500ms);       // the first cycle and two ticks
  ASSERT_EQ(daemon_->Signal(SIGINT).ok(), true);
  // Waiting for the exit before reading the log lets the check cover the shutdown entries too.
  auto result = daemon_->Wait(30s);
  EXPECT_TRUE(result.ExitedWith(1)) << result.Describe();
  auto messages = daemon_->Entries();
  auto start = std::find(messages.begin(), messages.end(), "Start Server");
  ASSERT_NE(start, messages.end());
  for (auto it = start + 1; it != messages.end(); ++it) {
    // Only these three shutdown entries may follow the start, in any order; a line logged by a
    // cycle without targets would fail here.
    EXPECT_TRUE(*it == "Server Exit" || *it == "Stop Server" || *it == "Stop Target Syncer") << *it;
  }
  EXPECT_TRUE(daemon_->Reports().empty());
}

}  // namespace
