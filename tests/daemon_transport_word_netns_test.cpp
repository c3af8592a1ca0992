// labels: netns
// The real daemon's targets through a router that balances load as many
// hardware routers do ("testnet multipath-transport-word"): r1 sends each
// packet through r2 or r2b by a hash of its addresses and the first 32 bits
// of its transport header, which for ICMP are type, code and checksum. Every
// echo request of a target carries one checksum, chosen from the target's
// identity, whatever its TTL, sequence or run: so r1 forwards every probe of
// a target down one branch, cycle after cycle, and each report's hops are
// those of that branch. A prober whose checksum followed the sequence would
// send one run's probes down both branches, and one TTL would show two
// routers. Across the targets both branches show. tcp and udp targets keep
// their flow by their ports. IPv4 and IPv6, both probe engines.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/daemon_in_testnet.h"
#include "support/multipath_branch.h"
#include "support/router_limits.h"

namespace {

using nlohmann::json;

constexpr int kDestinations = 8;
constexpr size_t kCycles = 3;
const std::vector<std::string> kProtocols = {"icmp", "tcp", "udp"};

class TransportWordBalancerTest : public DaemonInTestNet, public testing::WithParamInterface<ProbeEngine> {
 protected:
  static void SetUpTestSuite() {
    DaemonInTestNet::SetUpTestSuite();
    if (!net_->ok()) return;
    prepared_ = AddManyDestinations(*net_);
    if (prepared_.ok()) prepared_ = AssignIpv6Destinations(*net_, kDestinations);
    if (prepared_.ok()) prepared_ = net_->Script({"multipath-transport-word"}).status();
  }

  void SetUp() override {
    DaemonInTestNet::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(prepared_.ok()) << prepared_.message();
    // What an earlier test sent is not this one's.
    ASSERT_TRUE(TakeBranchesTaken(*net_).ok());
  }

  static inline Status prepared_;
};

INSTANTIATE_TEST_SUITE_P(Engines, TransportWordBalancerTest,
                         testing::Values(ProbeEngine::kPerProbe, ProbeEngine::kShared),
                         [](const testing::TestParamInfo<ProbeEngine>& info) { return ProbeEngineName(info.param); });

struct Target {
  std::string destination;
  std::string protocol;
  int ipVersion = 4;
};

// What the reports and r1 showed for the targets of one family and protocol.
struct Tally {
  int runs = 0;
  int mixedRuns = 0;     // hops of both branches (or of neither)
  int movedTargets = 0;  // a branch in one cycle, another in a later one
  int splitTargets = 0;  // r1 sent their probes down both branches
  std::map<std::string, int> targetsPerBranch;
};

TEST_P(TransportWordBalancerTest, EveryProbeOfATargetTakesOneBranchEveryCycle) {
  // An icmp, a tcp and a udp target to each destination, each named after
  // its protocol and destination.
  std::map<std::string, Target> targets;
  std::string config = "targets:\n";
  for (int ipVersion : {4, 6}) {
    for (const std::string& destination : ManyDestinations(ipVersion, kDestinations)) {
      for (const std::string& protocol : kProtocols) {
        const std::string name = protocol + "-" + destination;
        targets[name] = Target{destination, protocol, ipVersion};
        config += "  - {dst: " + destination + ", target_node: " + name + ", protocol: " + protocol + "}\n";
      }
    }
  }
  // Three probes per hop: a run that sent its probes of one TTL down both
  // branches would name either router at that TTL, and its hops would mix.
  daemon_->WriteConfig("interval: 1\nmax_hops: 6\nping_count: 3\ntimeout_ms: 1000\n" + ProbeSocketsLine(GetParam()) +
                       config);
  ASSERT_NO_FATAL_FAILURE(StartOnSource());
  const size_t wanted = kCycles * targets.size();
  const std::vector<json> reports = daemon_->WaitForReports(wanted);
  ASSERT_GE(reports.size(), wanted);
  Result<BranchesTaken> taken = TakeBranchesTaken(*net_);
  ASSERT_TRUE(taken.ok()) << taken.error().message();

  std::map<std::string, std::vector<std::string>> branchesByTarget;
  std::map<std::string, Tally> tallies;  // by "icmp v4" and the like
  const auto tallyOf = [&](const Target& target) -> Tally& {
    return tallies[target.protocol + " v" + std::to_string(target.ipVersion)];
  };
  for (const json& report : reports) {
    const std::string name = report["TargetNode"].get<std::string>();
    ASSERT_EQ(targets.count(name), 1u) << report.dump();
    const Target& target = targets[name];
    const std::string branch = MultipathBranchOf(*net_, target.ipVersion, HopHostsOf(report), target.destination);
    EXPECT_NE(branch, "") << "hops mix the branches: " << report.dump();
    branchesByTarget[name].push_back(branch);
    Tally& tally = tallyOf(target);
    ++tally.runs;
    if (branch.empty()) ++tally.mixedRuns;
  }

  ASSERT_EQ(branchesByTarget.size(), targets.size());
  for (const auto& [name, branches] : branchesByTarget) {
    SCOPED_TRACE(name);
    const Target& target = targets[name];
    Tally& tally = tallyOf(target);
    EXPECT_GE(branches.size(), kCycles - 1);
    bool moved = false;
    for (const std::string& branch : branches) moved = moved || branch != branches.front();
    EXPECT_FALSE(moved) << "the target's branch changed from cycle to cycle";
    if (moved) ++tally.movedTargets;
    ++tally.targetsPerBranch[branches.front()];

    // Every probe r1 forwarded, answered or not, reported or not yet.
    const std::set<std::string>& forwarded = taken.value()[{target.destination, target.protocol}];
    EXPECT_EQ(forwarded.size(), 1u) << "r1 sent the target's probes down " << forwarded.size() << " branches";
    if (forwarded.size() > 1) ++tally.splitTargets;
    if (forwarded.size() == 1 && !moved) {
      EXPECT_EQ(*forwarded.begin(), branches.front()) << "the reports name another branch than r1 took";
    }
  }

  for (auto& [kind, tally] : tallies) {
    SCOPED_TRACE(kind);
    EXPECT_GT(tally.targetsPerBranch["r2"], 0) << "the targets do not use both branches";
    EXPECT_GT(tally.targetsPerBranch["r2b"], 0) << "the targets do not use both branches";
    std::printf(
        "%s %s: %d of %d runs mix the branches, %d of %d targets changed branch, r1 split %d of %d targets;"
        " targets through r2: %d, through r2b: %d\n",
        ProbeEngineName(GetParam()).c_str(), kind.c_str(), tally.mixedRuns, tally.runs, tally.movedTargets,
        kDestinations, tally.splitTargets, kDestinations, tally.targetsPerBranch["r2"], tally.targetsPerBranch["r2b"]);
  }
}

}  // namespace
