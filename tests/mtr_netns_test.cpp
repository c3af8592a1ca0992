// labels: netns
// The probe and the run in the real test network (scripts/testnet): three
// Linux routers between the source and the destination, the destination at
// TTL 4. Compared with mtr on the same network. Needs root.
// Every test of a whole measurement runs on both probe engines, a raw
// socket per probe (RunMtr) and the shared sockets
// (RunMtrOnSharedSockets): their reports must be the same.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/unique_fd.h"
#include "packet/icmp_packet.h"
#include "per_probe/icmp.h"
#include "per_probe/mtr.h"
#include "shared_engine/shared_probe_engine.h"
#include "support/mtr_reference.h"
#include "support/mtr_run_helpers.h"
#include "support/testnet.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

enum class Engine { kPerProbe, kShared };

std::string EngineName(Engine engine) { return engine == Engine::kShared ? "Shared" : "PerProbe"; }
void PrintTo(Engine engine, std::ostream* out) { *out << EngineName(engine); }

// One measurement on `engine`, from the network namespace of the calling
// thread (the shared engine's loop runs in the namespace of the thread that
// first calls it there).
MtrResult Measure(Engine engine, const std::string& source, const std::string& destination, MtrOptions& options) {
  return engine == Engine::kShared ? RunMtrOnSharedSockets(source, destination, options)
                                   : RunMtr(source, destination, options);
}

// The shared engine has no seam for a probe of the test's own: there every
// probe of a run with silent TTLs waits this long. Answers here take well
// under a millisecond, so it still leaves a loaded machine ample time.
constexpr int64_t kSharedUniformTimeoutMs = 300;

class MtrNetnsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { net_ = std::make_unique<TestNet>(); }
  static void TearDownTestSuite() { net_.reset(); }
  void SetUp() override {
    if (!net_->ok()) GTEST_SKIP() << net_->error();
  }
  void TearDown() override {
    SetProbeKernelFilters(true);
    if (faults_) {
      ASSERT_TRUE(net_->Script({"clear"}).ok());
    }
  }

  // A testnet fault command ({"silent-hop", "2"}), cleared after the test.
  void Fault(const std::vector<std::string>& command) {
    faults_ = true;
    ASSERT_TRUE(net_->Script(command).ok());
  }

  static std::string Addr(const std::string& key) { return net_->Addr(key); }

  MtrResult RunFromSource(Engine engine, const std::string& source, const std::string& destination,
                          MtrOptions options) {
    MtrResult result;
    EXPECT_TRUE(net_->InSource([&] { result = Measure(engine, source, destination, options); }).ok());
    return result;
  }

  // The real probe, but TTLs known to stay silent wait only `short_ms`, so a
  // test can afford a generous timeout where answers are due (a loaded
  // machine then cannot turn an answer into a loss). On the shared engine
  // every probe waits kSharedUniformTimeoutMs instead.
  MtrResult RunWithSilentTtls(Engine engine, const std::string& destination, MtrOptions options,
                              const std::function<bool(int64_t)>& silent, int64_t short_ms) {
    if (engine == Engine::kShared) {
      options.SetTimeoutMs(kSharedUniformTimeoutMs);
      return RunFromSource(engine, "", destination, options);
    }
    ProbeFunction probe = [&](const std::string& source, const std::string& target, int64_t ttl, int64_t identifier,
                              nanoseconds timeout, int64_t sequence) {
      return Icmp(source, target, ttl, identifier, silent(ttl) ? nanoseconds(milliseconds(short_ms)) : timeout,
                  sequence);
    };
    MtrResult result;
    EXPECT_TRUE(net_->InSource([&] { result = RunMtr("", destination, options, probe); }).ok());
    return result;
  }

  IcmpResult ProbeFromSource(const std::string& source, const std::string& destination, int64_t ttl, int64_t identifier,
                             nanoseconds timeout) {
    IcmpResult result;
    EXPECT_TRUE(net_->InSource([&] { result = Icmp(source, destination, ttl, identifier, timeout, 0); }).ok());
    return result;
  }

  static std::unique_ptr<TestNet> net_;
  bool faults_ = false;
};

std::unique_ptr<TestNet> MtrNetnsTest::net_;

// A whole measurement, on the engine of the parameter.
class MtrRunTest : public MtrNetnsTest, public testing::WithParamInterface<Engine> {
 protected:
  Engine engine() const { return GetParam(); }
  MtrResult RunFromSource(const std::string& source, const std::string& destination, MtrOptions options) {
    return MtrNetnsTest::RunFromSource(engine(), source, destination, options);
  }
  MtrResult RunWithSilentTtls(const std::string& destination, MtrOptions options,
                              const std::function<bool(int64_t)>& silent, int64_t short_ms) {
    return MtrNetnsTest::RunWithSilentTtls(engine(), destination, options, silent, short_ms);
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, MtrRunTest, testing::Values(Engine::kPerProbe, Engine::kShared),
                         [](const testing::TestParamInfo<Engine>& info) { return EngineName(info.param); });

constexpr int64_t kGenerousTimeoutMs = 2000;  // answers here take well under a millisecond

struct PathCase {
  std::string name;
  std::string destination_key;
  std::string prefix;  // prepended to the destination text
  std::vector<std::string> hop_keys;
  bool filters;
};
void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class MtrPathTest : public MtrNetnsTest, public testing::WithParamInterface<std::tuple<PathCase, Engine>> {};

TEST_P(MtrPathTest, GivesTheFourHopsInOrder) {
  const auto& [c, engine] = GetParam();
  SetProbeKernelFilters(c.filters);
  const std::string destination = c.prefix + Addr(c.destination_key);
  MtrResult result = RunFromSource(engine, "", destination, RunOptions(30, kGenerousTimeoutMs, 3));

  std::vector<std::string> expected;
  for (const std::string& key : c.hop_keys) expected.push_back(Addr(key));
  EXPECT_EQ(HopHostsOf(result), expected);
  EXPECT_EQ(result.DestAddress, destination);
  EXPECT_EQ(result.SrcAddress, Addr(c.destination_key).find(':') == std::string::npos ? "0.0.0.0" : "::");
  for (const IcmpHop& hop : result.Hops) {
    SCOPED_TRACE(hop.TTL);
    EXPECT_TRUE(hop.Success);
    EXPECT_EQ(hop.Address, hop.Host);
    EXPECT_EQ(hop.Snt, 3);
    EXPECT_EQ(hop.Loss, 0.0f);
    EXPECT_GT(hop.BestTime, 0);
    EXPECT_LE(hop.BestTime, hop.LastTime);
    EXPECT_LE(hop.LastTime, hop.WrstTime);
    // The average is cut to whole microseconds.
    EXPECT_EQ(hop.AvgTime % 1000, 0);
    EXPECT_GT(hop.AvgTime, hop.BestTime - 1000);
    EXPECT_LE(hop.AvgTime, hop.WrstTime);
  }
}

std::string PathCaseName(const testing::TestParamInfo<MtrPathTest::ParamType>& info) {
  return std::get<0>(info.param).name + "_" + EngineName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, MtrPathTest,
    testing::Combine(
        testing::Values(PathCase{"Ipv4", "DST4", "", {"HOP1_4", "HOP2_4", "HOP3_4", "DST4"}, true},
                        PathCase{"Ipv6", "DST6", "", {"HOP1_6", "HOP2_6", "HOP3_6", "DST6"}, true},
                        PathCase{"Ipv4Mapped", "DST4", "::ffff:", {"HOP1_4", "HOP2_4", "HOP3_4", "DST4"}, true},
                        PathCase{"Ipv4SecondAddress", "DST4_2", "", {"HOP1_4", "HOP2_4", "HOP3_4", "DST4_2"}, true},
                        PathCase{"Ipv6SecondAddress", "DST6_2", "", {"HOP1_6", "HOP2_6", "HOP3_6", "DST6_2"}, true}),
        testing::Values(Engine::kPerProbe, Engine::kShared)),
    PathCaseName);

// The switch reaches a socket only when it is opened: the shared engine's
// are opened once and kept, so it says nothing about them.
INSTANTIATE_TEST_SUITE_P(
    WithoutKernelFilters, MtrPathTest,
    testing::Combine(
        testing::Values(PathCase{"Ipv4NoKernelFilters", "DST4", "", {"HOP1_4", "HOP2_4", "HOP3_4", "DST4"}, false},
                        PathCase{"Ipv6NoKernelFilters", "DST6", "", {"HOP1_6", "HOP2_6", "HOP3_6", "DST6"}, false}),
        testing::Values(Engine::kPerProbe)),
    PathCaseName);

TEST_P(MtrRunTest, SecondSourceAddressIsUsedWhenGiven) {
  MtrResult v4 = RunFromSource(Addr("SRC4_2"), Addr("DST4"), RunOptions(30, kGenerousTimeoutMs, 1));
  EXPECT_EQ(v4.SrcAddress, Addr("SRC4_2"));
  EXPECT_EQ(HopHostsOf(v4), (std::vector<std::string>{Addr("HOP1_4"), Addr("HOP2_4"), Addr("HOP3_4"), Addr("DST4")}));
  MtrResult v6 = RunFromSource(Addr("SRC6_2"), Addr("DST6"), RunOptions(30, kGenerousTimeoutMs, 1));
  EXPECT_EQ(HopHostsOf(v6), (std::vector<std::string>{Addr("HOP1_6"), Addr("HOP2_6"), Addr("HOP3_6"), Addr("DST6")}));
}

TEST_P(MtrRunTest, SilentHopShowsUnansweredBetweenAnsweringHops) {
  Fault({"silent-hop", "2"});
  for (const std::string family : {"4", "6"}) {
    MtrResult result = RunWithSilentTtls(
        Addr("DST" + family), RunOptions(30, kGenerousTimeoutMs, 2), [](int64_t ttl) { return ttl == 2; }, 200);
    EXPECT_EQ(HopHostsOf(result),
              (std::vector<std::string>{Addr("HOP1_" + family), "???", Addr("HOP3_" + family), Addr("DST" + family)}));
    ASSERT_EQ(result.Hops.size(), 4u);
    EXPECT_FALSE(result.Hops[1].Success);
    EXPECT_EQ(result.Hops[1].Loss, 100.0f);
    EXPECT_EQ(result.Hops[1].Address, "???");
    EXPECT_EQ(result.Hops[1].BestTime + result.Hops[1].WrstTime + result.Hops[1].LastTime, 0);
    EXPECT_EQ(result.Hops[2].Loss, 0.0f);
  }
}

TEST_P(MtrRunTest, SilentTailGivesMaxHopsMinusOneHops) {
  Fault({"silent-tail", "3"});
  MtrResult result = RunWithSilentTtls(
      Addr("DST4"), RunOptions(0, kGenerousTimeoutMs, 1),  // default MaxHops
      [](int64_t ttl) { return ttl > 3; }, 50);
  ASSERT_EQ(result.Hops.size(), 29u);
  EXPECT_EQ(result.Hops[2].Host, Addr("HOP3_4"));
  for (size_t i = 3; i < result.Hops.size(); ++i) {
    EXPECT_EQ(result.Hops[i].Host, "???");
    EXPECT_EQ(result.Hops[i].TTL, static_cast<int64_t>(i + 1));
    EXPECT_EQ(result.Hops[i].Loss, 100.0f);
  }
}

// A host that loses every packet it receives: nothing past router 1
// answers.
TEST_P(MtrRunTest, HostLosingEverythingSilencesThePathPastIt) {
  Fault({"loss", "2", "100"});
  MtrResult result = RunWithSilentTtls(
      Addr("DST4"), RunOptions(5, kGenerousTimeoutMs, 1), [](int64_t ttl) { return ttl > 1; }, 50);
  ASSERT_EQ(result.Hops.size(), 4u);
  EXPECT_EQ(result.Hops[0].Host, Addr("HOP1_4"));
  for (size_t i = 1; i < result.Hops.size(); ++i) EXPECT_EQ(result.Hops[i].Host, "???");
}

TEST_P(MtrRunTest, MaxHopsOneProbesNothing) {
  Result<std::map<std::string, long long>> before = net_->Numbers("stats");
  ASSERT_TRUE(before.ok());
  MtrResult result = RunFromSource("", Addr("DST4"), RunOptions(1, kGenerousTimeoutMs, 3));
  EXPECT_TRUE(result.Hops.empty());
  Result<std::map<std::string, long long>> after = net_->Numbers("stats");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value()["ROUTER_TIME_EXCEEDED4"], before.value()["ROUTER_TIME_EXCEEDED4"]);
}

TEST_P(MtrRunTest, DestinationReachedAtTtl4IsNeverProbedAtTtl5) {
  Result<std::map<std::string, long long>> before = net_->Numbers("counters");
  ASSERT_TRUE(before.ok());
  RunFromSource("", Addr("DST4"), RunOptions(30, kGenerousTimeoutMs, 5));
  RunFromSource("", Addr("DST6"), RunOptions(30, kGenerousTimeoutMs, 5));
  Result<std::map<std::string, long long>> after = net_->Numbers("counters");
  ASSERT_TRUE(after.ok());
  for (const std::string family : {"4", "6"}) {
    EXPECT_EQ(after.value()["DST_ECHO" + family + "_TTL1"] - before.value()["DST_ECHO" + family + "_TTL1"], 5);
    EXPECT_EQ(after.value()["DST_ECHO" + family + "_BEYOND"], before.value()["DST_ECHO" + family + "_BEYOND"]);
  }
}

TEST_P(MtrRunTest, ConcurrentRunsKeepTheirAnswersApart) {
  const std::vector<std::string> destinations = {Addr("DST4"),   Addr("DST6"),   Addr("DST4_2"),
                                                 Addr("DST6_2"), Addr("DST4_3"), Addr("DST6_3")};
  // The switch matters only to sockets opened after it (see WithoutKernelFilters).
  const std::vector<bool> filter_settings =
      engine() == Engine::kShared ? std::vector<bool>{true} : std::vector<bool>{true, false};
  for (bool filters : filter_settings) {
    SetProbeKernelFilters(filters);
    constexpr int kRuns = 24;
    std::vector<MtrResult> results(kRuns);
    std::latch start(kRuns);
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&, i] {
        ASSERT_TRUE(EnterNetworkNamespace(net_->Namespace("src")).ok());
        start.arrive_and_wait();
        MtrOptions options = RunOptions(30, kGenerousTimeoutMs, 3);
        results[i] = Measure(engine(), "", destinations[i % destinations.size()], options);
      });
    }
    for (std::thread& run : runs) run.join();
    for (int i = 0; i < kRuns; ++i) {
      const std::string& destination = destinations[i % destinations.size()];
      const std::string family = destination.find(':') == std::string::npos ? "4" : "6";
      EXPECT_EQ(HopHostsOf(results[i]), (std::vector<std::string>{Addr("HOP1_" + family), Addr("HOP2_" + family),
                                                                  Addr("HOP3_" + family), destination}))
          << "run " << i << (filters ? " with" : " without") << " kernel filters";
      for (const IcmpHop& hop : results[i].Hops) EXPECT_EQ(hop.Loss, 0.0f);
    }
  }
}

// ---- mtr as a reference ----

TEST_P(MtrRunTest, HopAddressesEqualMtrs) {
  for (bool silent_hop : {false, true}) {
    if (silent_hop) Fault({"silent-hop", "2"});
    for (const std::string key : {"DST4", "DST6", "DST4_2", "DST6_2"}) {
      SCOPED_TRACE(key + (silent_hop ? " with silent hop 2" : ""));
      Result<std::vector<std::string>> byMtr = MtrHopHosts(*net_, {}, Addr(key));
      ASSERT_TRUE(byMtr.ok()) << byMtr.error().message();

      MtrResult ours = RunWithSilentTtls(
          Addr(key), RunOptions(30, kGenerousTimeoutMs, 2), [&](int64_t ttl) { return silent_hop && ttl == 2; }, 200);
      EXPECT_EQ(HopHostsOf(ours), byMtr.value());
    }
  }
}

// ---- the probe itself ----

// Reads echo requests arriving at the destination host, on a raw socket of
// its own in that namespace, and returns the identifier of the first one
// from `source`.
class EchoRequestWatcher {
 public:
  EchoRequestWatcher(const TestNet& net, const std::string& source) {
    std::latch ready(1);
    thread_ = std::thread([this, &net, source, &ready] {
      Status entered = EnterNetworkNamespace(net.Namespace("dst"));
      UniqueFd fd(entered.ok() ? socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP) : -1);
      ready.count_down();
      if (!fd.valid()) return;
      timeval wait{5, 0};
      setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      uint8_t buffer[1500];
      for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return;  // nothing within the wait
        auto icmp = StripIpv4Header(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
        if (!icmp || icmp->size() < 8 || (*icmp)[0] != icmp_type::kEchoRequest4) continue;
        if (FormatSockaddr(reinterpret_cast<sockaddr*>(&from), length) != source) continue;
        identifier_ = (*icmp)[4] << 8 | (*icmp)[5];
        return;
      }
    });
    ready.wait();
  }
  // The identifier seen, or -1.
  int Wait() {
    thread_.join();
    return identifier_;
  }

 private:
  std::thread thread_;
  int identifier_ = -1;
};

TEST_F(MtrNetnsTest, IdentifierGoesOutAsItsLow16Bits) {
  EchoRequestWatcher watcher(*net_, Addr("SRC4"));
  IcmpResult result = ProbeFromSource("", Addr("DST4"), 64, 70000, seconds(2));
  EXPECT_EQ(watcher.Wait(), 4464);
  EXPECT_TRUE(result.success) << result.status.message();
  EXPECT_EQ(result.address, Addr("DST4"));
  EXPECT_GT(result.elapsed, nanoseconds::zero());
}

TEST_F(MtrNetnsTest, TimeExceededNamesTheRouter) {
  IcmpResult v4 = ProbeFromSource("", Addr("DST4"), 2, 1234, seconds(2));
  EXPECT_TRUE(v4.success) << v4.status.message();
  EXPECT_EQ(v4.address, Addr("HOP2_4"));
  IcmpResult v6 = ProbeFromSource(Addr("SRC6"), Addr("DST6"), 3, 1234, seconds(2));
  EXPECT_TRUE(v6.success) << v6.status.message();
  EXPECT_EQ(v6.address, Addr("HOP3_6"));
}

TEST_F(MtrNetnsTest, ZeroOrNegativeTimeoutFailsAtOnce) {
  for (nanoseconds timeout : {nanoseconds{0}, nanoseconds{-5}}) {
    IcmpResult result = ProbeFromSource("", Addr("DST4"), 64, 1, timeout);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.status.message(), "write ip4 0.0.0.0->" + Addr("DST4") + ": i/o timeout");
    EXPECT_FALSE(result.sent);
    EXPECT_EQ(result.address, "");
    EXPECT_EQ(result.elapsed, nanoseconds::zero());
  }
}

TEST_F(MtrNetnsTest, DestinationUnreachableDoesNotEndTheProbe) {
  for (const std::string family : {"4", "6"}) {
    Result<std::map<std::string, long long>> before = net_->Numbers("stats");
    ASSERT_TRUE(before.ok());
    IcmpResult result = ProbeFromSource("", Addr("UNROUTED" + family), 64, 1, milliseconds(300));
    EXPECT_FALSE(result.success);
    // Only the deadline gives this error: the probe waited past the
    // unreachable message.
    EXPECT_EQ(result.status.message(),
              std::string("read ip") + family + (family == "4" ? " 0.0.0.0" : " ::") + ": i/o timeout");
    EXPECT_TRUE(result.sent);
    Result<std::map<std::string, long long>> after = net_->Numbers("stats");
    ASSERT_TRUE(after.ok());
    EXPECT_GT(after.value()["ROUTER_UNREACHABLE" + family], before.value()["ROUTER_UNREACHABLE" + family])
        << "r1 answered with destination unreachable";
  }
}

TEST_F(MtrNetnsTest, SocketErrorsNameTheirStep) {
  IcmpResult wrong_family = ProbeFromSource(Addr("SRC6"), Addr("DST4"), 64, 1, milliseconds(100));
  EXPECT_EQ(wrong_family.status.message(), "bind: " + Addr("SRC6") + " is not an IPv4 address");
  IcmpResult v6_with_v4_source = ProbeFromSource(Addr("SRC4"), Addr("DST6"), 64, 1, milliseconds(100));
  EXPECT_EQ(v6_with_v4_source.status.message(), "bind: " + Addr("SRC4") + " is not an IPv6 address");
  IcmpResult not_local = ProbeFromSource(Addr("DST4"), Addr("DST4"), 64, 1, milliseconds(100));
  EXPECT_EQ(not_local.status.message(), "bind: cannot assign requested address");
  IcmpResult bad_ttl = ProbeFromSource("", Addr("DST4"), 0, 1, milliseconds(100));
  EXPECT_EQ(bad_ttl.status.message(), "setsockopt: invalid argument");
  for (const IcmpResult& result : {wrong_family, v6_with_v4_source, not_local, bad_ttl}) {
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.sent);
    EXPECT_EQ(result.elapsed, nanoseconds::zero());
  }
}

TEST_F(MtrNetnsTest, KernelFilterKeepsOtherProbesAnswersAway) {
  for (bool filters : {true, false}) {
    SetProbeKernelFilters(filters);
    for (const std::string family : {"4", "6"}) {
      SCOPED_TRACE(family + (filters ? " with" : " without") + " kernel filters");
      ASSERT_TRUE(net_->InSource([&] {
                        const IcmpVersion version = family == "4" ? IcmpVersion::kV4 : IcmpVersion::kV6;
                        Result<ProbeSocket> bystander = ProbeSocket::Open(version, family == "4" ? "0.0.0.0" : "::");
                        ASSERT_TRUE(bystander.ok()) << bystander.error().message();
                        bystander.value().FilterFor(1111);

                        // Another probe's echo reply reaches every raw socket of its family
                        // unless a filter keeps it out; it has arrived once the probe returns.
                        IcmpResult other = Icmp("", Addr("DST" + family), 64, 2222, seconds(2), 0);
                        ASSERT_TRUE(other.success) << other.status.message();
                        bystander.value().SetDeadline(ProbeSocket::Clock::now() + std::chrono::milliseconds(300));
                        uint8_t buffer[1500];
                        Result<ProbeSocket::Received> received = bystander.value().Receive(buffer);
                        EXPECT_EQ(received.ok(), !filters);
                      })
                      .ok());
    }
  }
}

// ---- time and the deadline ----

using namespace std::chrono_literals;

// A probe thread that reads its answer long after it arrived, as one of
// thousands on a busy machine does. The answer is an echo reply sent from
// the destination host at a chosen moment (the request itself never gets
// there: router 3 forwards nothing towards it); the probe reads only at
// 400 ms, its deadline being at 200 ms.
struct LateReadCase {
  std::string name;
  std::chrono::milliseconds answer_at;  // after the send
  bool counts;
};

class LateReadTest : public MtrNetnsTest, public testing::WithParamInterface<LateReadCase> {};

TEST_P(LateReadTest, AnswerThatArrivedByTheDeadlineCounts) {
  const LateReadCase& c = GetParam();
  Fault({"silent-tail", "3"});
  constexpr uint16_t kIdentifier = 777;
  constexpr uint16_t kFlowChecksum = 0x1234;
  const ProbePayload payload = MakeProbePayload(IcmpVersion::kV4, kIdentifier, 0, kFlowChecksum);
  std::vector<uint8_t> reply = EncodeEchoRequest(IcmpVersion::kV4, kIdentifier, 0, payload);
  reply[0] = icmp_type::kEchoReply4;
  reply[2] = reply[3] = 0;
  const uint16_t checksum = InternetChecksum(reply);
  reply[2] = static_cast<uint8_t>(checksum >> 8);
  reply[3] = static_cast<uint8_t>(checksum & 0xff);

  std::promise<ProbeSocket::Clock::time_point> send_at;
  std::latch answerer_ready(1);
  std::thread answerer([&] {
    Status entered = EnterNetworkNamespace(net_->Namespace("dst"));
    UniqueFd fd(entered.ok() ? socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP) : -1);
    answerer_ready.count_down();
    const ProbeSocket::Clock::time_point when = send_at.get_future().get();
    if (!fd.valid()) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, Addr("SRC4").c_str(), &to.sin_addr);
    std::this_thread::sleep_until(when);
    sendto(fd.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  });
  answerer_ready.wait();

  Result<icmp_detail::Answer> answer = Error("not run");
  ASSERT_TRUE(net_->InSource([&] {
                    Result<ProbeSocket> opened = ProbeSocket::Open(IcmpVersion::kV4, "0.0.0.0");
                    ASSERT_TRUE(opened.ok()) << opened.error().message();
                    ProbeSocket& probe = opened.value();
                    ASSERT_TRUE(probe.SetHopLimit(64).ok());
                    probe.FilterFor(kIdentifier);
                    probe.SetDeadline(ProbeSocket::Clock::now() + 200ms);
                    const std::vector<uint8_t> request = EncodeEchoRequest(IcmpVersion::kV4, kIdentifier, 0, payload);
                    const IpAddress destination = *ParseIpAddress(Addr("DST4"));
                    Result<probe_clock::Instant> sent = probe.SendTo(request, destination);
                    send_at.set_value(sent.ok() ? sent.value().mono + c.answer_at : ProbeSocket::Clock::now());
                    ASSERT_TRUE(sent.ok()) << sent.error().message();
                    std::this_thread::sleep_until(sent.value().mono + 400ms);
                    answer = icmp_detail::listenForSpecific4(probe, destination, kIdentifier, 0, kFlowChecksum,
                                                             sent.value());
                  })
                  .ok());
  answerer.join();

  if (c.counts) {
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer.value().responder, Addr("DST4"));
    // The time the answer took, not the time the thread took to read it.
    EXPECT_GE(answer.value().round_trip, c.answer_at);
    EXPECT_LT(answer.value().round_trip, c.answer_at + 100ms);
  } else {
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message(), "read ip4 0.0.0.0: i/o timeout");
  }
}

INSTANTIATE_TEST_SUITE_P(Arrivals, LateReadTest,
                         testing::Values(LateReadCase{"ArrivedBeforeTheDeadline", 30ms, true},
                                         LateReadCase{"ArrivedAfterTheDeadline", 280ms, false}),
                         [](const testing::TestParamInfo<LateReadCase>& info) { return info.param.name; });

// Until its filter is attached a probe socket receives every answer on the
// host; in a storm its receive buffer fills up, and its own answer would be
// dropped by the kernel. Emptying the queue before the send prevents that.
TEST_F(MtrNetnsTest, AQueueFilledBeforeTheFilterDoesNotLoseTheAnswer) {
  for (const std::string family : {"4", "6"}) {
    SCOPED_TRACE(family);
    const IcmpVersion version = family == "4" ? IcmpVersion::kV4 : IcmpVersion::kV6;
    const IpAddress destination = *ParseIpAddress(Addr("DST" + family));
    ASSERT_TRUE(net_->InSource([&] {
                      Result<ProbeSocket> opened = ProbeSocket::Open(version, family == "4" ? "0.0.0.0" : "::");
                      ASSERT_TRUE(opened.ok()) << opened.error().message();
                      ProbeSocket& probe = opened.value();

                      // Another program's burst of echo requests; their 600 replies reach
                      // every raw socket of the family, far more than its buffer holds.
                      Result<ProbeSocket> storm = ProbeSocket::Open(version, family == "4" ? "0.0.0.0" : "::");
                      ASSERT_TRUE(storm.ok());
                      storm.value().FilterFor(2222);
                      storm.value().SetDeadline(ProbeSocket::Clock::now() + 5s);
                      const std::vector<uint8_t> other =
                          EncodeEchoRequest(version, 2222, 0, MakeProbePayload(version, 2222, 0, 1));
                      for (int i = 0; i < 600; ++i) ASSERT_TRUE(storm.value().SendTo(other, destination).ok());
                      std::this_thread::sleep_for(200ms);

                      ASSERT_TRUE(probe.SetHopLimit(64).ok());
                      probe.FilterFor(1111);
                      EXPECT_GT(probe.DiscardQueued(), 100u);
                      probe.SetDeadline(ProbeSocket::Clock::now() + 2s);
                      const ProbePayload payload = MakeProbePayload(version, 1111, 0, 1);
                      Result<probe_clock::Instant> sent =
                          probe.SendTo(EncodeEchoRequest(version, 1111, 0, payload), destination);
                      ASSERT_TRUE(sent.ok()) << sent.error().message();
                      Result<icmp_detail::Answer> answer =
                          family == "4" ? icmp_detail::listenForSpecific4(probe, destination, 1111, 0, 1, sent.value())
                                        : icmp_detail::listenForSpecific6(probe, destination, 1111, 0, 1, sent.value());
                      ASSERT_TRUE(answer.ok()) << answer.error().message();
                      EXPECT_EQ(answer.value().responder, Addr("DST" + family));
                    })
                    .ok());
  }
}

// 1000 runs at once with both cores also busy: every answer that reached
// the host is recorded, and the round trips stay those of the network.
TEST_P(MtrRunTest, RoundTripsStayTrueUnderLoad) {
  // Unloaded, hops here answer within tens of microseconds.
  Nanos unloaded_worst = 0;
  for (int i = 0; i < 5; ++i) {
    for (const std::string family : {"4", "6"}) {
      MtrResult result = RunFromSource("", Addr("DST" + family), RunOptions(5, kGenerousTimeoutMs, 2));
      for (const IcmpHop& hop : result.Hops) unloaded_worst = std::max(unloaded_worst, hop.WrstTime);
    }
  }
  ASSERT_GT(unloaded_worst, 0);

  std::atomic<bool> busy{true};
  std::vector<std::thread> spinners;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    spinners.emplace_back([&] {
      while (busy.load(std::memory_order_relaxed)) {
      }
    });
  }
  Result<std::map<std::string, long long>> before = net_->Numbers("stats");
  ASSERT_TRUE(before.ok());
  constexpr int kRuns = 1000;
  const std::vector<std::string> destinations = {Addr("DST4"), Addr("DST6"), Addr("DST4_2"), Addr("DST6_2")};
  std::vector<MtrResult> results(kRuns);
  std::vector<std::thread> runs;
  std::atomic<int> outside{0};
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      if (!EnterNetworkNamespace(net_->Namespace("src")).ok()) {
        outside.fetch_add(1);
        return;
      }
      MtrOptions options = RunOptions(5, kGenerousTimeoutMs, 2);
      results[i] = Measure(engine(), "", destinations[i % destinations.size()], options);
    });
  }
  for (std::thread& run : runs) run.join();
  busy = false;
  for (std::thread& spinner : spinners) spinner.join();
  std::this_thread::sleep_for(100ms);
  Result<std::map<std::string, long long>> after = net_->Numbers("stats");
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(outside.load(), 0);

  long long recorded = 0;
  std::vector<Nanos> worst;
  for (const MtrResult& result : results) {
    for (const IcmpHop& hop : result.Hops) {
      recorded += std::lround(hop.Snt * (100 - hop.Loss) / 100);
      if (hop.Success) worst.push_back(hop.WrstTime);
    }
  }
  auto delta = [&](const std::string& key) { return after.value()[key] - before.value()[key]; };
  EXPECT_EQ(recorded, delta("SRC_ANSWERS4") + delta("SRC_ANSWERS6")) << "answers that reached the host";
  std::sort(worst.begin(), worst.end());
  ASSERT_FALSE(worst.empty());
  // The 99th percentile, not the single worst: the test network's routers
  // forward and answer on the same two cores as the spinners and the other
  // suites, so a few answers are truly late; a round trip taken from the
  // threads' own clocks would be late for far more than one in a hundred.
  const Nanos p99 = worst[worst.size() * 99 / 100];
  EXPECT_LE(p99, unloaded_worst + 1'000'000) << "unloaded worst " << unloaded_worst << " ns, loaded p50 "
                                             << worst[worst.size() / 2] << " ns, worst " << worst.back() << " ns";
}

// ---- without the privilege to open raw sockets ----

bool DropAllCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  return syscall(SYS_capset, &header, data) == 0;
}

// A suite of its own, so that its network is new to the shared engine: the
// child is a fork of this threaded process, and an engine the parent had
// started in the source namespace would be there without its threads.
class MtrWithoutCapNetRawTest : public MtrRunTest {};

INSTANTIATE_TEST_SUITE_P(Engines, MtrWithoutCapNetRawTest, testing::Values(Engine::kPerProbe, Engine::kShared),
                         [](const testing::TestParamInfo<Engine>& info) { return EngineName(info.param); });

TEST_P(MtrWithoutCapNetRawTest, EveryHopIsUnanswered) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  const std::string ns = net_->Namespace("src");
  const std::string destination = Addr("DST4");

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Entering the test network first keeps even a failed drop from sending
    // anything outside it.
    if (!EnterNetworkNamespace(ns).ok() || !DropAllCapabilities()) _exit(3);
    IcmpResult probe = Icmp("", destination, 1, 1, milliseconds(100), 0);
    MtrOptions options = RunOptions(5, 100, 2);
    MtrResult result = Measure(engine(), "", destination, options);
    nlohmann::json summary = {
        {"probe_error", probe.status.message()}, {"probes_sent", result.ProbesSent}, {"hops", nlohmann::json::array()}};
    for (const IcmpHop& hop : result.Hops) {
      summary["hops"].push_back({{"host", hop.Host},
                                 {"success", hop.Success},
                                 {"loss", hop.Loss},
                                 {"times", hop.LastTime + hop.AvgTime + hop.BestTime + hop.WrstTime}});
    }
    std::string text = summary.dump();
    ssize_t written = write(write_end.get(), text.data(), text.size());
    _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 4);
  }
  write_end.reset();
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(read_end.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  nlohmann::json summary = nlohmann::json::parse(text);
  EXPECT_EQ(summary["probe_error"], "socket: operation not permitted");
  EXPECT_EQ(summary["probes_sent"], 0) << "no probe left the host";
  ASSERT_EQ(summary["hops"].size(), 4u);
  for (const auto& hop : summary["hops"]) {
    EXPECT_EQ(hop["host"], "???");
    EXPECT_EQ(hop["success"], false);
    EXPECT_EQ(hop["loss"], 100.0);
    EXPECT_EQ(hop["times"], 0);
  }
}

}  // namespace
