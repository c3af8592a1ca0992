// labels: netns
// The real daemon measuring one destination three ways, by icmp, tcp and
// udp, from the test network's source host. The destination drops echo
// requests and listens on TCP 443, so only the tcp and udp runs reach it
// (at hop 4). Seen through the result lines (the protocol and port right
// after the destination, none on the icmp line) and the log's start lines,
// for targets from the configuration file and from the target API. Both
// probe engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/daemon_in_testnet.h"
#include "support/http_server.h"
#include "support/service_net.h"

namespace {

using nlohmann::json;

class DaemonTcpUdpTest : public DaemonInServiceNet, public ::testing::WithParamInterface<ProbeEngine> {
 protected:
  void TearDown() override {
    DaemonInServiceNet::TearDown();
    api_.reset();
  }

  // Cheap cycles (one probe per hop, at most 6 hops) on the engine of the
  // parameter.
  static std::string Settings() { return "node_name: e2e\n" + CheapCycles(1) + ProbeSocketsLine(GetParam()); }

  // The result file's whole lines as written, for what parsing would lose
  // (the order of the members).
  std::vector<std::string> ResultLines() const {
    std::vector<std::string> lines;
    std::istringstream text(ReadTextFile(daemon_->ResultPath()));
    std::string line;
    while (std::getline(text, line)) lines.push_back(line);
    return lines;
  }

  // Waits until every one of `nodes` has a result line, then checks the
  // icmp, tcp and udp measurements of the destination: `byNode` names the
  // probes each node's target makes ("icmp", "tcp/443", ...).
  void ExpectThreeWays(const std::vector<std::pair<std::string, std::string>>& byNode) {
    const std::string dst = Addr("DST4");
    auto seenAll = [&] {
      std::vector<json> reports = daemon_->Reports();
      return std::all_of(byNode.begin(), byNode.end(), [&](const auto& node) {
        return std::any_of(reports.begin(), reports.end(),
                           [&](const json& r) { return r.value("TargetNode", "") == node.first; });
      });
    };
    ASSERT_TRUE(daemon_->WaitForEntries([&](const std::vector<std::string>&) { return seenAll(); }))
        << daemon_->process().StderrSoFar();

    const std::vector<std::string> entries = daemon_->Entries();
    const std::vector<std::string> lines = ResultLines();
    for (const auto& [node, probes] : byNode) {
      SCOPED_TRACE(node);
      const std::string startEntry = "Start Mtr from 0.0.0.0 to " + dst + (probes == "icmp" ? "" : " " + probes);
      EXPECT_GE(CountEntries(entries, startEntry), 1u);

      std::optional<std::string> line;
      for (const std::string& candidate : lines) {
        if (candidate.find("\"TargetNode\":\"" + node + "\"") != std::string::npos) line = candidate;
      }
      ASSERT_TRUE(line);
      const json report = json::parse(*line);
      if (probes == "icmp") {
        EXPECT_EQ(line->find("\"Protocol\""), std::string::npos) << *line;
        EXPECT_EQ(line->find("\"Port\""), std::string::npos) << *line;
        // No echo answer from the destination: the hops past the routers
        // stay silent.
        const std::vector<std::string> hosts = HopHostsOf(report);
        ASSERT_EQ(hosts.size(), 5u) << *line;
        const std::vector<std::string> routers = RealHops(4);
        EXPECT_EQ(hosts, (std::vector<std::string>{routers[0], routers[1], routers[2], "???", "???"}));
      } else {
        const size_t slash = probes.find('/');
        const std::string expected = "\"DestAddress\":\"" + dst + "\",\"Protocol\":\"" + probes.substr(0, slash) +
                                     "\",\"Port\":" + probes.substr(slash + 1) + ",\"Hops\":[";
        EXPECT_NE(line->find(expected), std::string::npos) << *line;
        EXPECT_EQ(HopHostsOf(report), RealHops(4)) << *line;
      }
    }
  }

  // The target API server on the source host's loopback, where the daemon
  // reaches it, answering `targetsJson` (the targets array).
  void ServeTargets(const std::string& targetsJson) {
    std::optional<Result<std::unique_ptr<TestHttpServer>>> started;
    const Status entered = net_->InSource([&] { started = TestHttpServer::Start(); });
    ASSERT_TRUE(entered.ok()) << entered.message();
    ASSERT_TRUE(started->ok()) << started->error().message();
    api_ = std::move(started->value());
    ScriptedAnswer answer;
    answer.headers = {{"Content-Type", "application/json"}};
    answer.body = R"({"code":200,"message":"ok","data":{"targets":)" + targetsJson + "}}";
    api_->Answer("/api/v1/probe/mtr/", answer);
  }

  std::unique_ptr<TestHttpServer> api_;
};

INSTANTIATE_TEST_SUITE_P(Engines, DaemonTcpUdpTest, ::testing::Values(ProbeEngine::kPerProbe, ProbeEngine::kShared),
                         [](const ::testing::TestParamInfo<ProbeEngine>& info) { return ProbeEngineName(info.param); });

TEST_P(DaemonTcpUdpTest, FileTargetsOfEachProtocolToOneDestination) {
  const std::string dst = Addr("DST4");
  auto target = [&](const std::string& rest) { return "  - {dst: " + dst + ", " + rest + "}\n"; };
  daemon_->WriteConfig(Settings() + "targets:\n" + target("target_node: by-icmp") +
                       target("target_node: by-tcp, protocol: tcp") + target("target_node: by-udp, protocol: udp"));
  ASSERT_NO_FATAL_FAILURE(StartOnSource());
  ExpectThreeWays({{"by-icmp", "icmp"}, {"by-tcp", "tcp/443"}, {"by-udp", "udp/33434"}});
}

TEST_P(DaemonTcpUdpTest, ApiTargetsOfEachProtocolToOneDestination) {
  const std::string dst = Addr("DST4");
  // A closed TCP port proves the path as well as an open one.
  ASSERT_NO_FATAL_FAILURE(ServeTargets(R"([{"dst":")" + dst + R"(","target_node":"api-icmp","operator":"op"},)" +
                                       R"({"dst":")" + dst + R"(","target_node":"api-tcp","operator":"op",)" +
                                       R"("protocol":"tcp","port":22},)" + R"({"dst":")" + dst +
                                       R"(","target_node":"api-udp","operator":"op","protocol":"udp"}])"));
  daemon_->WriteConfig(Settings() + "api:\n  server_addr: " + api_->Url() +
                       "/\n  api_key: k1\n  update_duration_minutes: 1\n");
  ASSERT_NO_FATAL_FAILURE(StartOnSource());
  ExpectThreeWays({{"api-icmp", "icmp"}, {"api-tcp", "tcp/22"}, {"api-udp", "udp/33434"}});
  EXPECT_GE(CountEntries(daemon_->Entries(), "Sync targets: [{ " + dst + " api-icmp op} { " + dst +
                                                 " tcp/22 api-tcp op} { " + dst + " udp/33434 api-udp op}]"),
            1u);
}

}  // namespace
