// labels: netns
// The real daemon's tcp and udp targets through a router that balances load
// per flow ("testnet multipath": r1 picks r2 or r2b by a hash of addresses,
// protocol and ports). The daemon gives each target's probes one source
// port, derived from the target's identity, so every report of a target
// names the same branch, cycle after cycle, and its hops never mix the two;
// across the targets both branches show. Both probe engines.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon_in_testnet.h"
#include "support/multipath_branch.h"
#include "support/router_limits.h"
#include "support/service_net.h"

namespace {

using nlohmann::json;

constexpr int kDestinations = 30;
constexpr size_t kCycles = 3;

// No echo answers at the destination: a report that reaches it probed with
// TCP or UDP.
class DaemonMultipathTest : public DaemonInServiceNet, public ::testing::WithParamInterface<ProbeEngine> {
 protected:
  static void SetUpTestSuite() {
    OpenServiceNet([](const TestNet& net) {
      // The many destinations' routes first: "multipath" spreads them too.
      Status status = AddManyDestinations(net);
      if (status.ok()) status = net.Script({"multipath"}).status();
      return status;
    });
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, DaemonMultipathTest, ::testing::Values(ProbeEngine::kPerProbe, ProbeEngine::kShared),
                         [](const ::testing::TestParamInfo<ProbeEngine>& info) { return ProbeEngineName(info.param); });

TEST_P(DaemonMultipathTest, EachTargetKeepsItsBranchFromCycleToCycle) {
  // A tcp and a udp target to each destination: two flows, two identities.
  std::string targets = "targets:\n";
  for (const std::string& dst : ManyDestinations(4, kDestinations)) {
    for (const std::string protocol : {"tcp", "udp"}) {
      targets += "  - {dst: " + dst + ", target_node: " + protocol + "-" + dst + ", protocol: " + protocol + "}\n";
    }
  }
  // Two probes per hop, each waited for a second: a hop lost in a
  // cycle says nothing of the branch.
  daemon_->WriteConfig("interval: 1\nmax_hops: 6\nping_count: 2\ntimeout_ms: 1000\n" + ProbeSocketsLine(GetParam()) +
                       targets);
  ASSERT_NO_FATAL_FAILURE(StartOnSource());
  const size_t wanted = kCycles * 2 * kDestinations;
  const std::vector<json> reports = daemon_->WaitForReports(wanted);
  ASSERT_GE(reports.size(), wanted);

  std::map<std::string, std::vector<std::string>> branchesByTarget;
  for (const json& report : reports) {
    const std::vector<std::string> hops = HopHostsOf(report);
    const std::string branch = MultipathBranchOf(*net_, 4, hops, report["DestAddress"].get<std::string>());
    EXPECT_NE(branch, "") << report.dump();
    branchesByTarget[report["TargetNode"].get<std::string>()].push_back(branch);
  }
  ASSERT_EQ(branchesByTarget.size(), 2u * kDestinations);
  std::map<std::string, int> targetsPerBranch;
  for (const auto& [target, branches] : branchesByTarget) {
    SCOPED_TRACE(target);
    EXPECT_GE(branches.size(), kCycles - 1);
    for (const std::string& branch : branches) EXPECT_EQ(branch, branches.front());
    ++targetsPerBranch[branches.front()];
  }
  EXPECT_GT(targetsPerBranch["r2"], 0);
  EXPECT_GT(targetsPerBranch["r2b"], 0);
}

}  // namespace
