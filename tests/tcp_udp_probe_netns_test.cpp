// labels: netns;concurrency
// Whole runs of tcp and udp probes through the routed test network
// (scripts/testnet: src - r1 - r2 - r3 - dst, the destination at TTL 4),
// whose destination drops ICMP echo requests, as many hosts do, and keeps a
// real TCP listener on 443 while TCP 22 and UDP 33434 are closed. The tcp
// and udp runs trace every hop to the destination; an icmp run to it ends
// in silent hops. Router r2 refuses TCP to 8443 (administratively
// prohibited): every round of such a run ends there. IPv4 and IPv6, on
// each engine that probes tcp and udp. Needs root.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "packet/flow_port.h"
#include "packet/ip_address.h"
#include "packet/probe_core.h"
#include "per_probe/mtr.h"
#include "per_probe/transport_probe.h"
#include "probing/icmp_socket.h"
#include "probing/probe_clock.h"
#include "probing/probe_flow.h"
#include "run/types.h"
#include "shared_engine/shared_probe_engine.h"
#include "support/router_limits.h"
#include "support/subprocess.h"
#include "support/testnet.h"

namespace {

constexpr int kRounds = 2;
constexpr int kMaxHops = 7;  // TTL 1..6: two silent TTLs past the destination
constexpr int kTimeoutMs = 300;
constexpr uint16_t kOpenPort = 443, kClosedTcpPort = 22, kClosedUdpPort = 33434, kRefusedPort = 8443;

using RunFunction = std::function<MtrResult(const std::string&, const std::string&, MtrOptions&)>;

struct ProbeEngine {
  std::string name;
  RunFunction run;
  // Whether the engine probes tcp and udp yet; its rows are skipped until
  // then.
  bool probes_transport;
};

const std::vector<ProbeEngine>& Engines() {
  static const std::vector<ProbeEngine> engines = {
      {"PerProbe", [](const std::string& s, const std::string& d, MtrOptions& o) { return RunMtr(s, d, o); }, true},
      {"Shared", [](const std::string& s, const std::string& d, MtrOptions& o) { return RunMtrOnSharedSockets(s, d, o); },
       true},
  };
  return engines;
}

struct TransportRunCase {
  std::string name;
  ProbeProtocol protocol;
  uint16_t port;
  // The testnet key of the last hop, and how many hops the report holds.
  std::string last_hop;  // "DST" or "HOP2", the family's suffix added; "" for silent hops
  size_t hops;
};

std::vector<TransportRunCase> Cases() {
  return {
      {"tcp to the open port", ProbeProtocol::kTcp, kOpenPort, "DST", 4},
      {"tcp to a closed port", ProbeProtocol::kTcp, kClosedTcpPort, "DST", 4},
      {"udp to a closed port", ProbeProtocol::kUdp, kClosedUdpPort, "DST", 4},
      {"tcp refused by router 2", ProbeProtocol::kTcp, kRefusedPort, "HOP2", 2},
      {"icmp, echo dropped by the destination", ProbeProtocol::kIcmp, 0, "", kMaxHops - 1},
  };
}

struct Param {
  size_t engine;
  bool v6;
};

std::string ParamName(const Param& p) { return Engines()[p.engine].name + (p.v6 ? "_v6" : "_v4"); }
void PrintTo(const Param& p, std::ostream* os) { *os << ParamName(p); }

Status Nft(const TestNet& net, const std::string& host, const std::string& rules) {
  SubprocessOptions nft;
  nft.argv = net.ExecArgv(host, {"nft", rules});
  Result<SubprocessResult> run = RunSubprocess(nft);
  if (!run.ok()) return run.error();
  if (!run.value().ExitedWith(0)) return Error("nft in " + host + ": " + run.value().stderrText);
  return Status::Ok();
}

// A TCP listener on the open port, of the family, on every address.
UniqueFd Listen(bool v6) {
  UniqueFd fd(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_storage address{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(kOpenPort);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(kOpenPort);
    length = sizeof *a;
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(fd.get(), 16) != 0) {
    return {};
  }
  return fd;
}

class TcpUdpProbeNetnsTest : public testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (!Engines()[GetParam().engine].probes_transport) GTEST_SKIP() << "this engine probes no tcp or udp yet";
    net_ = std::make_unique<TestNet>();
    if (!net_->ok()) GTEST_SKIP() << net_->error();
    ASSERT_TRUE(LiftIcmpLimits(*net_).ok());
    ASSERT_TRUE(Nft(*net_, "dst",
                    "add table inet probe_test; "
                    "add chain inet probe_test input { type filter hook input priority -10; }; "
                    "add rule inet probe_test input icmp type echo-request drop; "
                    "add rule inet probe_test input icmpv6 type echo-request drop")
                    .ok());
    ASSERT_TRUE(Nft(*net_, "r2",
                    "add table inet probe_test; "
                    "add chain inet probe_test prerouting { type filter hook prerouting priority -10; }; "
                    "add rule inet probe_test prerouting meta nfproto ipv4 tcp dport 8443 "
                    "reject with icmp type admin-prohibited; "
                    "add rule inet probe_test prerouting meta nfproto ipv6 tcp dport 8443 "
                    "reject with icmpv6 type admin-prohibited")
                    .ok());
    // Router 2 filters on the way in, as an ingress access list does, so it
    // refuses a probe before the probe's TTL runs out there: the probe that
    // reaches it with TTL 1 is refused, not expired.
    // The listener stays open for the test; it never accepts: the probes
    // complete no connection, so the backlog stays empty.
    ASSERT_TRUE(net_->InNamespace("dst", [this] { listener_ = Listen(GetParam().v6); }).ok());
    ASSERT_TRUE(listener_.valid()) << "the destination's listener on " << kOpenPort;
  }

  void TearDown() override { SetProbeKernelFilters(true); }

  std::string Key(const std::string& base) const { return base + (GetParam().v6 ? "6" : "4"); }
  std::string HopKey(const std::string& base) const { return base + (GetParam().v6 ? "_6" : "_4"); }

  // `source_port`: the flow's, 0 to let the run derive one.
  MtrResult Run(const TransportRunCase& c, uint16_t source_port = 0, int64_t timeout_ms = kTimeoutMs) {
    MtrOptions options;
    options.SetSourcePort(source_port);
    options.SetProtocol(c.protocol);
    options.SetPort(c.port);
    options.SetMaxHops(kMaxHops);
    options.SetTimeoutMs(timeout_ms);
    options.SetSntSize(kRounds);
    MtrResult result;
    const RunFunction& run = Engines()[GetParam().engine].run;
    const std::string destination = net_->Addr(Key("DST"));
    EXPECT_TRUE(net_->InSource([&] { result = run("", destination, options); }).ok());
    return result;
  }

  // The report of case `c`: the routers at TTL 1 to 3 and the case's last
  // hop, every one answering every probe; or silent hops past the routers.
  void CheckReport(const TransportRunCase& c, const MtrResult& result) const {
    ASSERT_EQ(result.Hops.size(), c.hops);
    EXPECT_EQ(result.Protocol, c.protocol);
    EXPECT_EQ(result.Port, c.port);
    const std::vector<std::string> routers = {net_->Addr(HopKey("HOP1")), net_->Addr(HopKey("HOP2")),
                                              net_->Addr(HopKey("HOP3"))};
    for (size_t i = 0; i < result.Hops.size(); ++i) {
      const IcmpHop& hop = result.Hops[i];
      SCOPED_TRACE("TTL " + std::to_string(hop.TTL));
      EXPECT_EQ(hop.TTL, static_cast<int64_t>(i + 1));
      if (i < routers.size() && i + 1 < result.Hops.size()) {
        EXPECT_EQ(hop.Address, routers[i]);
      } else if (i + 1 == result.Hops.size() && !c.last_hop.empty()) {
        const std::string last = c.last_hop == "DST" ? net_->Addr(Key("DST")) : net_->Addr(HopKey(c.last_hop));
        EXPECT_EQ(hop.Address, last);
      } else if (i >= routers.size()) {
        EXPECT_EQ(hop.Address, "???");
        continue;
      }
      EXPECT_TRUE(hop.Success);
      EXPECT_EQ(hop.Loss, 0.0f);
    }
    // Every round ends at the last hop when it answers: no probe goes past it.
    if (!c.last_hop.empty()) {
      EXPECT_EQ(result.ProbesSent, kRounds * static_cast<int64_t>(c.hops));
    }
  }

  std::unique_ptr<TestNet> net_;
  UniqueFd listener_;
};

TEST_P(TcpUdpProbeNetnsTest, TracesEveryHopToTheServiceOrTheRefusingRouter) {
  for (const TransportRunCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    CheckReport(c, Run(c));
  }
}

// Every raw socket of a protocol reads every segment or datagram of it that
// reaches the host; with the kernel filters off each probe sees every other
// run's answers too, and must take only its own.
TEST_P(TcpUdpProbeNetnsTest, RunsAtOnceToOneDestinationTakeOnlyTheirOwnAnswers) {
  SetProbeKernelFilters(false);
  const std::vector<TransportRunCase> cases = Cases();
  std::vector<MtrResult> results(cases.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < cases.size(); ++i) {
    runs.emplace_back([this, &cases, &results, i] { results[i] = Run(cases[i]); });
  }
  for (std::thread& run : runs) run.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    CheckReport(cases[i], results[i]);
  }
}

// Hundreds of runs at once, each on a flow of its own, as a daemon with
// hundreds of tcp and udp targets starts them: every probe thread opens its
// sockets and attaches its filters at the same moment, and the kernel may
// take longer to attach them than a probe's whole timeout. Every probe must
// still leave and be answered: the time of setting up counts against no
// probe's wait for its answer.
TEST_P(TcpUdpProbeNetnsTest, HundredsOfRunsAtOnceLoseNoProbe) {
  constexpr int kRuns = 240;
  // Far longer than any answer takes here (a thread preempted between its
  // deadline and its send, as under a sanitizer, still sends in time), and
  // shorter than the set-up of a probe among so many may take.
  constexpr int64_t kShortTimeoutMs = 250;
  const std::vector<TransportRunCase> cases = {Cases()[0], Cases()[2]};  // tcp to the open port, udp to a closed one
  std::vector<MtrResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([this, &cases, &results, i] {
      results[i] = Run(cases[i % cases.size()], static_cast<uint16_t>(kFirstFlowSourcePort + i), kShortTimeoutMs);
    });
  }
  for (std::thread& run : runs) run.join();
  int hops_with_loss = 0;
  for (const MtrResult& result : results) {
    for (const IcmpHop& hop : result.Hops) hops_with_loss += hop.Loss != 0.0f;
  }
  EXPECT_EQ(hops_with_loss, 0) << "of " << kRuns * 4 << " hops";
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i) + ", " + cases[i % cases.size()].name);
    CheckReport(cases[i % cases.size()], results[i]);
    if (HasFailure()) break;
  }
}

// Where a run's probes leave from: the routing table's choice for no source
// or a wildcard one, the run's own address otherwise; the source port
// derived unless the run names one. One network for the whole table.
TEST(ProbeFlowNetnsTest, SourceIsTheRoutesOrTheRunsAndFailuresSayWhy) {
  TestNet net;
  if (!net.ok()) GTEST_SKIP() << net.error();
  struct Row {
    std::string host, source, destination;  // testnet keys where they are in capitals
    ProbeProtocol protocol;
    uint16_t source_port;
    std::string expected_source;  // a key, or the error text
  };
  const std::string unrouted4 = net.Addr("UNROUTED4"), unrouted6 = net.Addr("UNROUTED6");
  const std::vector<Row> rows = {
      {"src", "", "DST4", ProbeProtocol::kTcp, 0, "SRC4"},
      {"src", "0.0.0.0", "DST4", ProbeProtocol::kUdp, 0, "SRC4"},
      {"src", "::", "DST6", ProbeProtocol::kTcp, 0, "SRC6"},
      {"src", "SRC4_2", "DST4", ProbeProtocol::kTcp, 61001, "SRC4_2"},
      {"src", "SRC6_2", "DST6", ProbeProtocol::kUdp, 0, "SRC6_2"},
      {"src", "SRC6", "DST4", ProbeProtocol::kTcp, 0, "bind: " + net.Addr("SRC6") + " is not an IPv4 address"},
      {"src", "", "no.such.address", ProbeProtocol::kTcp, 0, "ip: no.such.address is invalid"},
      {"r1", "", "UNROUTED4", ProbeProtocol::kTcp, 0,
       "dial udp " + unrouted4 + ":443: connect: network is unreachable"},
      {"r1", "", "UNROUTED6", ProbeProtocol::kUdp, 0,
       "dial udp [" + unrouted6 + "]:33434: connect: network is unreachable"},
  };
  auto resolve = [&net](const std::string& key) { return net.Addr(key).empty() ? key : net.Addr(key); };
  for (const Row& row : rows) {
    const std::string source = resolve(row.source), destination = resolve(row.destination);
    SCOPED_TRACE(row.host + ": " + source + " -> " + destination);
    const int64_t port = DefaultProbePort(row.protocol);
    std::optional<Result<ProbeFlow>> flow;
    ASSERT_TRUE(net.InNamespace(
                       row.host,
                       [&] { flow = ResolveProbeFlow(source, destination, row.protocol, port, row.source_port, 7, 0); })
                    .ok());
    if (net.Addr(row.expected_source).empty()) {
      ASSERT_FALSE(flow->ok());
      EXPECT_EQ(flow->error().message(), row.expected_source);
      continue;
    }
    ASSERT_TRUE(flow->ok()) << flow->error().message();
    const ProbeFlow& got = flow->value();
    EXPECT_EQ(FormatIpAddress(got.source), net.Addr(row.expected_source));
    EXPECT_EQ(got.destination_port, port);
    const uint16_t derived = DefaultFlowSourcePort(*ParseIpAddress(destination), row.protocol, port);
    EXPECT_EQ(got.source_port, row.source_port != 0 ? row.source_port : derived);
  }
}

// The kernel filters on real sockets: a probe's own TCP and ICMP sockets
// stay quiet while another flow's SYN is answered and expires on the way,
// and sockets filtered for that flow (or the shared flow port range) get
// its answers. The filters are best effort, so only this shows that the
// kernel runs them as meant, offsets of both families included.
TEST(TransportFilterNetnsTest, AProbesSocketsWakeOnlyForItsOwnFlow) {
  TestNet net;
  if (!net.ok()) GTEST_SKIP() << net.error();
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const IcmpVersion version = v6 ? IcmpVersion::kV6 : IcmpVersion::kV4;
    UniqueFd listener;
    ASSERT_TRUE(net.InNamespace("dst", [&] { listener = Listen(v6); }).ok());
    ASSERT_TRUE(listener.valid());
    const std::string source = net.Addr(v6 ? "SRC6" : "SRC4");
    ProbeFlow flow;
    flow.protocol = ProbeProtocol::kTcp;
    flow.version = version;
    flow.source = *ParseIpAddress(source);
    flow.destination = *ParseIpAddress(net.Addr(v6 ? "DST6" : "DST4"));
    flow.identifier = 99;
    flow.source_port = 61002;
    flow.destination_port = kOpenPort;
    constexpr uint16_t kMine = 61001;
    ASSERT_TRUE(net.InSource([&] {
                     auto open = [&](ReceivedOn protocol, uint16_t port, bool shared) {
                       Result<ProbeSocket> socket = ProbeSocket::Open(
                           version, source, shared ? ProbeSocket::Use::kShared : ProbeSocket::Use::kOneProbe, protocol);
                       EXPECT_TRUE(socket.ok()) << socket.error().message();
                       if (shared) {
                         socket.value().FilterForSharedFlows();
                       } else {
                         socket.value().FilterForFlow(TransportProtocol::kTcp, port);
                       }
                       socket.value().SetDeadline(probe_clock::DeadlineAfter(std::chrono::seconds(5)));
                       return std::move(socket.value());
                     };
                     ProbeSocket mine_tcp = open(ReceivedOn::kTcp, kMine, false);
                     ProbeSocket mine_icmp = open(ReceivedOn::kIcmp, kMine, false);
                     ProbeSocket its_tcp = open(ReceivedOn::kTcp, flow.source_port, false);
                     ProbeSocket its_icmp = open(ReceivedOn::kIcmp, flow.source_port, false);
                     ProbeSocket shared_tcp = open(ReceivedOn::kTcp, 0, true);
                     std::array<uint8_t, 1500> buffer;
                     for (int ttl : {64, 2}) {
                       ASSERT_TRUE(its_tcp.SetHopLimit(ttl).ok());
                       const std::vector<uint8_t> syn = BuildRequest(CoreProbe{flow, static_cast<uint16_t>(ttl)});
                       ASSERT_TRUE(its_tcp.SendTo(syn, flow.destination).ok());
                       ProbeSocket& answered = ttl == 64 ? its_tcp : its_icmp;
                       ASSERT_TRUE(answered.Receive(buffer).ok()) << "the flow's own socket gets its answer";
                     }
                     EXPECT_TRUE(shared_tcp.ReceiveQueued(buffer).value().has_value()) << "the shared socket";
                     EXPECT_FALSE(mine_tcp.ReceiveQueued(buffer).value().has_value()) << "another flow's TCP socket";
                     EXPECT_FALSE(mine_icmp.ReceiveQueued(buffer).value().has_value()) << "another flow's ICMP socket";
                   })
                    .ok());
  }
}

// A tcp or udp probe that cannot be made or gets no answer fails with the
// texts its sockets give.
TEST(TransportProbeFailureNetnsTest, FailuresSayWhy) {
  TestNet net;
  if (!net.ok()) GTEST_SKIP() << net.error();
  struct Row {
    std::string name;
    ProbeProtocol protocol;
    std::string source;  // a testnet key or an address
    int64_t ttl;
    std::chrono::milliseconds timeout;
    std::string expected;
    bool sent;  // whether the request left the host
  };
  // Router 1 forwards nothing towards the destination: nothing answers.
  ASSERT_TRUE(net.Script({"silent-tail", "1"}).ok());
  const std::string src4 = net.Addr("SRC4");
  const std::vector<Row> rows = {
      {"nothing answers", ProbeProtocol::kTcp, src4, 64, std::chrono::milliseconds(300),
       "read ip4 " + src4 + ": i/o timeout", true},
      {"no time to wait", ProbeProtocol::kTcp, src4, 64, std::chrono::milliseconds(0),
       "write ip4 " + src4 + "->" + net.Addr("DST4") + ": i/o timeout", false},
      {"a TTL the kernel refuses", ProbeProtocol::kUdp, src4, 0, std::chrono::milliseconds(500),
       "setsockopt: invalid argument", false},
      {"a source that is not local", ProbeProtocol::kTcp, "192.0.2.77", 64, std::chrono::milliseconds(500),
       "bind: cannot assign requested address", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProbeFlow flow;
    flow.protocol = row.protocol;
    flow.source = *ParseIpAddress(row.source);
    flow.destination = *ParseIpAddress(net.Addr("DST4"));
    flow.source_port = 61003;
    flow.destination_port = static_cast<uint16_t>(DefaultProbePort(row.protocol));
    IcmpResult result;
    ASSERT_TRUE(net.InSource([&] { result = TransportProbe(flow, row.ttl, row.timeout, 1); }).ok());
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.status.message(), row.expected);
    EXPECT_EQ(result.sent, row.sent);
  }
}

// A run to a destination no route leads to (from router 1, which has none
// to the unrouted addresses) loses every probe, on either engine, and
// sends none: its report is all silent hops, and it costs the probe rate
// nothing.
TEST(NoRouteNetnsTest, RunLosesEveryProbeAndSendsNone) {
  TestNet net;
  if (!net.ok()) GTEST_SKIP() << net.error();
  struct Row {
    ProbeProtocol protocol;
    std::string destination;  // a testnet key
  };
  for (const ProbeEngine& engine : Engines()) {
    for (const Row& row : {Row{ProbeProtocol::kTcp, "UNROUTED4"}, Row{ProbeProtocol::kUdp, "UNROUTED6"}}) {
      SCOPED_TRACE(engine.name + " " + ProbeProtocolName(row.protocol) + " to " + row.destination);
      MtrOptions options;
      options.SetProtocol(row.protocol);
      options.SetMaxHops(4);
      options.SetTimeoutMs(kTimeoutMs);
      options.SetSntSize(kRounds);
      MtrResult result;
      const std::string destination = net.Addr(row.destination);
      ASSERT_TRUE(net.InNamespace("r1", [&] { result = engine.run("", destination, options); }).ok());
      ASSERT_EQ(result.Hops.size(), 3u);
      for (const IcmpHop& hop : result.Hops) {
        EXPECT_EQ(hop.Host, "???");
        EXPECT_EQ(hop.Snt, kRounds);
        EXPECT_EQ(hop.Loss, 100.0f);
      }
      EXPECT_EQ(result.ProbesSent, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, TcpUdpProbeNetnsTest,
                         testing::Values(Param{0, false}, Param{0, true}, Param{1, false}, Param{1, true}),
                         [](const testing::TestParamInfo<Param>& info) { return ParamName(info.param); });

}  // namespace
