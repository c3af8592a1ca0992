// labels: netns
// TCP and UDP runs through a router that balances load per flow: r1 of the
// test network sends what goes to the destinations over two equal-cost next
// hops (r2 and r2b) by a hash of addresses, protocol and ports ("testnet
// multipath"). Every probe of a target travels one flow, whatever its TTL
// and from run to run, so each run's hops are all of one branch and a
// target keeps its branch; across many targets (source ports differ with
// the destination) both branches show. A prober that changed a port per
// probe or per run (as traceroute's UDP probes and mtr's TCP probes do)
// would mix the branches within a run or switch between runs. Both engines,
// IPv4 and IPv6. Needs root.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "per_probe/mtr.h"
#include "shared_engine/shared_probe_engine.h"
#include "support/mtr_run_helpers.h"
#include "support/multipath_branch.h"
#include "support/router_limits.h"
#include "support/service_net.h"
#include "support/testnet.h"

namespace {

constexpr int kMultipathTargets = 200;
// Runs in flight at once; each waits for its probes one at a time.
constexpr int kConcurrentRuns = 40;

using RunFunction = MtrResult (*)(const std::string& source, const std::string& destination, MtrOptions& options);

MtrResult PerProbeRun(const std::string& source, const std::string& destination, MtrOptions& options) {
  return RunMtr(source, destination, options);
}

struct MultipathCase {
  const char* engine;
  RunFunction run;
  ProbeProtocol protocol;
  int ipVersion;
};

std::string NameOf(const MultipathCase& c) {
  return std::string(c.engine) + "_" + ProbeProtocolName(c.protocol) + "_v" + std::to_string(c.ipVersion);
}

std::vector<MultipathCase> Cases() {
  std::vector<MultipathCase> cases;
  for (const auto& [engine, run] : {std::pair<const char*, RunFunction>{"PerProbe", PerProbeRun},
                                    std::pair<const char*, RunFunction>{"Shared", RunMtrOnSharedSockets}}) {
    for (ProbeProtocol protocol : {ProbeProtocol::kTcp, ProbeProtocol::kUdp}) {
      for (int ipVersion : {4, 6}) cases.push_back({engine, run, protocol, ipVersion});
    }
  }
  return cases;
}
std::string CaseName(const testing::TestParamInfo<MultipathCase>& info) { return NameOf(info.param); }
void PrintTo(const MultipathCase& c, std::ostream* out) { *out << NameOf(c); }

std::string Joined(const std::vector<std::string>& hosts) {
  std::string text;
  for (const std::string& host : hosts) text += (text.empty() ? "" : " ") + host;
  return text;
}

// No echo answers at the destination: a run that reaches it probed with
// TCP or UDP (whose port 33434 is closed there).
class FlowMultipathNetnsTest : public ServiceNetTest<MultipathCase> {
 protected:
  static void SetUpTestSuite() {
    OpenServiceNet([](const TestNet& net) {
      // The many destinations' routes first: "multipath" spreads them too.
      Status status = AddManyDestinations(net);
      if (status.ok()) status = AssignIpv6Destinations(net, kMultipathTargets);
      if (status.ok()) status = net.Script({"multipath"}).status();
      return status;
    });
  }

  // One run of the case's protocol (to its default port) to each
  // destination, kConcurrentRuns at a time, from the source host; the hops
  // of each, in the order of `destinations`.
  static std::vector<std::vector<std::string>> MeasureAll(const std::vector<std::string>& destinations) {
    const MultipathCase& c = GetParam();
    std::vector<std::vector<std::string>> hops(destinations.size());
    std::atomic<size_t> next{0};
    const Status entered = net_->InSource([&] {
      std::vector<std::thread> workers;
      for (int i = 0; i < kConcurrentRuns; ++i) {
        // Threads started here stay in the source host's namespace.
        workers.emplace_back([&] {
          for (size_t at = next++; at < destinations.size(); at = next++) {
            MtrOptions options = RunOptions(6, 500, 2);
            options.SetProtocol(c.protocol);
            hops[at] = HopHostsOf(c.run("", destinations[at], options));
          }
        });
      }
      for (std::thread& worker : workers) worker.join();
    });
    EXPECT_TRUE(entered.ok()) << entered.message();
    return hops;
  }
};

TEST_P(FlowMultipathNetnsTest, EachTargetKeepsOneBranchAndTheTargetsUseBoth) {
  const std::vector<std::string> destinations = ManyDestinations(GetParam().ipVersion, kMultipathTargets);
  const std::vector<std::vector<std::string>> first = MeasureAll(destinations);
  const std::vector<std::vector<std::string>> second = MeasureAll(destinations);

  std::map<std::string, int> targetsPerBranch;
  for (size_t i = 0; i < destinations.size(); ++i) {
    SCOPED_TRACE(destinations[i]);
    const std::string branch = MultipathBranchOf(*net_, GetParam().ipVersion, first[i], destinations[i]);
    EXPECT_NE(branch, "") << "first run: " << Joined(first[i]);
    EXPECT_EQ(MultipathBranchOf(*net_, GetParam().ipVersion, second[i], destinations[i]), branch)
        << "second run: " << Joined(second[i]);
    ++targetsPerBranch[branch];
  }
  EXPECT_GT(targetsPerBranch["r2"], 0);
  EXPECT_GT(targetsPerBranch["r2b"], 0);
  std::printf("targets through r2: %d, through r2b: %d\n", targetsPerBranch["r2"], targetsPerBranch["r2b"]);
}

INSTANTIATE_TEST_SUITE_P(Engines, FlowMultipathNetnsTest, testing::ValuesIn(Cases()), CaseName);

}  // namespace
