// labels: netns
// hopvane's tcp and udp runs beside mtr's (mtr --tcp / --udp, a prober of
// its own) in one test network, to a destination that drops echo requests
// and listens on TCP 443: both name the same address at every TTL, up to
// the destination at hop 4. mtr stands for the kernels' real answers as any
// prober sees them; a hop that hopvane misread (the destination's answer
// taken for a router's, a router's for the destination's, a later hop's
// answer put at a silent router's TTL) makes the lists differ. IPv4 and
// IPv6, both engines. Needs root and mtr.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "per_probe/mtr.h"
#include "shared_engine/shared_probe_engine.h"
#include "support/mtr_reference.h"
#include "support/mtr_run_helpers.h"
#include "support/service_net.h"
#include "support/testnet.h"

namespace {

using RunFunction = MtrResult (*)(const std::string& source, const std::string& destination, MtrOptions& options);

MtrResult PerProbeRun(const std::string& source, const std::string& destination, MtrOptions& options) {
  return RunMtr(source, destination, options);
}

struct ReferenceEngine {
  const char* name;
  RunFunction run;
};

const ReferenceEngine kEngines[] = {{"per-probe", PerProbeRun}, {"shared", RunMtrOnSharedSockets}};

struct ReferenceCase {
  ProbeProtocol protocol;
  int64_t port;
  int ipVersion;
};

std::string NameOf(const ReferenceCase& c) {
  return std::string(ProbeProtocolName(c.protocol)) + std::to_string(c.port) + "_v" + std::to_string(c.ipVersion);
}
std::string CaseName(const testing::TestParamInfo<ReferenceCase>& info) { return NameOf(info.param); }
void PrintTo(const ReferenceCase& c, std::ostream* out) { *out << NameOf(c); }

class MtrReferenceNetnsTest : public ServiceNetTest<ReferenceCase> {
 protected:
  static MtrResult RunHopvane(const ReferenceEngine& engine, const ReferenceCase& c, const std::string& destination) {
    MtrResult result;
    const Status entered = net_->InSource([&] {
      MtrOptions options = RunOptions(8, 500, 2);
      options.SetProtocol(c.protocol);
      options.SetPort(c.port);
      result = engine.run("", destination, options);
    });
    EXPECT_TRUE(entered.ok()) << entered.message();
    return result;
  }
};

TEST_P(MtrReferenceNetnsTest, SameAddressAtEveryTtlAsMtr) {
  const ReferenceCase& c = GetParam();
  const std::string v = std::to_string(c.ipVersion);
  const std::string destination = net_->Addr("DST" + v);
  const std::vector<std::string> mode = {c.protocol == ProbeProtocol::kTcp ? "--tcp" : "--udp", "--port",
                                         std::to_string(c.port)};
  // With router 2 silent too: nothing may be put at its TTL.
  for (bool silentHop2 : {false, true}) {
    SCOPED_TRACE(silentHop2 ? "router 2 silent" : "every router answers");
    if (silentHop2) {
      ASSERT_TRUE(net_->Script({"silent-hop", "2"}).ok());
    }
    Result<std::vector<std::string>> byMtr = MtrHopHosts(*net_, mode, destination);
    ASSERT_TRUE(byMtr.ok()) << byMtr.error().message();
    // The reference itself must have seen the path, or the comparison
    // shows little.
    ASSERT_EQ(byMtr.value(),
              (std::vector<std::string>{net_->Addr("HOP1_" + v), silentHop2 ? "???" : net_->Addr("HOP2_" + v),
                                        net_->Addr("HOP3_" + v), destination}));

    for (const ReferenceEngine& engine : kEngines) {
      SCOPED_TRACE(engine.name);
      const MtrResult result = RunHopvane(engine, c, destination);
      EXPECT_EQ(HopHostsOf(result), byMtr.value());
      for (const IcmpHop& hop : result.Hops) {
        EXPECT_EQ(hop.Loss, hop.TTL == 2 && silentHop2 ? 100.0f : 0.0f) << "hop " << hop.TTL;
      }
    }
  }
  EXPECT_TRUE(net_->Script({"clear"}).ok());
}

INSTANTIATE_TEST_SUITE_P(Probes, MtrReferenceNetnsTest,
                         testing::Values(ReferenceCase{ProbeProtocol::kTcp, 443, 4}, ReferenceCase{ProbeProtocol::kUdp, 33434, 4},
                                         ReferenceCase{ProbeProtocol::kTcp, 443, 6}, ReferenceCase{ProbeProtocol::kUdp, 33434, 6}),
                         CaseName);

}  // namespace
