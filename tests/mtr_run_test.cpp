// labels: unit;concurrency
// The bookkeeping of a path measurement run, fed with scripted probe
// outcomes through RunMtr's probe parameter; and the probe's failures that
// need no network at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <latch>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "per_probe/icmp.h"
#include "per_probe/mtr.h"
#include "run/source_address.h"
#include "support/mtr_run_helpers.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kDst = "198.18.4.2";

struct ProbeCall {
  std::string source;
  std::string destination;
  int64_t ttl;
  int64_t identifier;
  std::chrono::nanoseconds timeout;
  int64_t sequence;
};

IcmpResult Answer(const std::string& address, std::chrono::nanoseconds elapsed) {
  IcmpResult result;
  result.success = true;
  result.sent = true;
  result.address = address;
  result.elapsed = elapsed;
  return result;
}

// A router's destination unreachable to a tcp or udp probe.
IcmpResult Refused(const std::string& router, std::chrono::nanoseconds elapsed = 1000ns) {
  IcmpResult result = Answer(router, elapsed);
  result.refused = true;
  return result;
}

// Sent, and nothing answered.
IcmpResult Lost() { return IcmpResult::Unanswered(Error("read ip4 0.0.0.0: i/o timeout")); }

// Failed before its request left the host.
IcmpResult NotSent() { return IcmpResult::Failed(Error("dial udp 198.18.4.2:443: connect: network is unreachable")); }

// Answers by (round, ttl); everything not in the script is lost. A round
// starts whenever TTL 1 is probed. Records every call.
class ScriptedNetwork {
 public:
  void Set(int round, int64_t ttl, IcmpResult result) { script_[{round, ttl}] = std::move(result); }
  // The same responder at `ttl` in every round.
  void Always(int rounds, int64_t ttl, const std::string& address, std::chrono::nanoseconds elapsed = 1000ns) {
    for (int round = 0; round < rounds; ++round) Set(round, ttl, Answer(address, elapsed));
  }

  ProbeFunction Probe() {
    return [this](const std::string& source, const std::string& destination, int64_t ttl, int64_t identifier,
                  std::chrono::nanoseconds timeout, int64_t sequence) {
      if (ttl == 1) ++round_;
      calls.push_back({source, destination, ttl, identifier, timeout, sequence});
      auto found = script_.find({round_, ttl});
      return found == script_.end() ? Lost() : found->second;
    };
  }

  std::vector<int64_t> TtlsOfRound(int round) const {
    std::vector<int64_t> ttls;
    int current = -1;
    for (const ProbeCall& call : calls) {
      if (call.ttl == 1) ++current;
      if (current == round) ttls.push_back(call.ttl);
    }
    return ttls;
  }

  std::vector<ProbeCall> calls;

 private:
  std::map<std::pair<int, int64_t>, IcmpResult> script_;
  int round_ = -1;
};

TEST(RunMtr, ADestinationAtTtl4EndsEveryRoundThere) {
  ScriptedNetwork net;
  net.Always(3, 1, "198.18.1.1");
  net.Always(3, 2, "198.18.2.2");
  net.Always(3, 3, "198.18.3.2");
  net.Always(3, 4, kDst);
  MtrOptions options = RunOptions(30, 50, 3);
  MtrResult result = RunMtr("198.18.1.2", kDst, options, net.Probe());

  EXPECT_EQ(result.SrcAddress, "198.18.1.2");
  EXPECT_EQ(result.DestAddress, kDst);
  EXPECT_EQ(HopHostsOf(result), (std::vector<std::string>{"198.18.1.1", "198.18.2.2", "198.18.3.2", kDst}));
  for (int round = 0; round < 3; ++round) EXPECT_EQ(net.TtlsOfRound(round), (std::vector<int64_t>{1, 2, 3, 4}));
  ASSERT_EQ(net.calls.size(), 12u);
  for (size_t i = 0; i < net.calls.size(); ++i) {
    const ProbeCall& call = net.calls[i];
    EXPECT_EQ(call.source, "198.18.1.2");
    EXPECT_EQ(call.destination, kDst);
    EXPECT_EQ(call.identifier, net.calls[0].identifier);
    EXPECT_EQ(call.timeout, 50ms);
    // Each probe carries the next sequence, so an answer fits one probe only.
    EXPECT_EQ(call.sequence, (net.calls[0].sequence + static_cast<int64_t>(i)) & 0xffff);
  }
  for (size_t i = 0; i < result.Hops.size(); ++i) {
    const IcmpHop& hop = result.Hops[i];
    EXPECT_TRUE(hop.Success);
    EXPECT_EQ(hop.Address, hop.Host);
    EXPECT_EQ(hop.N, 0);
    EXPECT_EQ(hop.TTL, static_cast<int64_t>(i + 1));
    EXPECT_EQ(hop.Snt, 3);
    EXPECT_EQ(hop.Loss, 0.0f);
  }
}

// A run's first sequence is unpredictable: someone who can send ICMP to the
// node cannot forge the answers of a run without guessing it. Four runs
// starting at the same one would happen once in 2^48 tries.
TEST(RunMtr, RunsStartAtUnpredictableSequences) {
  std::set<int64_t> first_sequences;
  for (int i = 0; i < 4; ++i) {
    ScriptedNetwork net;
    MtrOptions options = RunOptions(2, 50, 1);
    RunMtr("", kDst, options, net.Probe());
    ASSERT_EQ(net.calls.size(), 1u);
    EXPECT_GE(net.calls[0].sequence, 0);
    EXPECT_LE(net.calls[0].sequence, 0xffff);
    first_sequences.insert(net.calls[0].sequence);
  }
  EXPECT_GT(first_sequences.size(), 1u);
}

// The daemon's probe figures and the probe rate's estimate come from these
// counts: a probe whose request left is sent, answered or not; one that
// failed before its send (no route, no socket) is lost in the report but
// not sent. No probe is counted twice or left out.
TEST(RunMtr, ReportCountsTheProbesSentAndAnswered) {
  ScriptedNetwork net;
  net.Always(3, 1, "198.18.1.1");
  net.Set(0, 2, Answer("198.18.2.2", 1000ns));  // round 1 loses TTL 2
  net.Set(2, 2, Answer("198.18.2.2", 1000ns));
  net.Always(3, 3, kDst);
  for (int64_t ttl = 1; ttl <= 3; ++ttl) net.Set(3, ttl, NotSent());
  MtrOptions options = RunOptions(4, 50, 4);
  MtrResult result = RunMtr("", kDst, options, net.Probe());

  EXPECT_EQ(net.calls.size(), 12u);
  EXPECT_EQ(result.ProbesSent, 9);
  EXPECT_EQ(result.ProbesAnswered, 8);
  // The report is the same either way: every probe counts in Snt.
  ASSERT_EQ(result.Hops.size(), 3u);
  for (const IcmpHop& hop : result.Hops) EXPECT_EQ(hop.Snt, 4);
  EXPECT_EQ(result.Hops[0].Loss, 25.0f);
  EXPECT_EQ(result.Hops[1].Loss, 50.0f);
  EXPECT_EQ(result.Hops[2].Loss, 25.0f);
}

// A router that refuses the probe ends the hop list at its TTL, as the
// destination does, even where its refusal was lost in some rounds (routers
// limit their ICMP errors) and those rounds probed the TTLs beyond it.
struct RefusalCase {
  const char* name;
  // By round: the TTL a router refused at; 0: its refusal was lost.
  std::vector<int64_t> refused_at;
  float loss_at_2;
};

class RunMtrRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(RunMtrRefusal, HopListEndsAtTheFirstRefusingTtl) {
  const RefusalCase& c = GetParam();
  const int rounds = static_cast<int>(c.refused_at.size());
  ScriptedNetwork net;
  net.Always(rounds, 1, "198.18.1.1");
  for (int round = 0; round < rounds; ++round) {
    const int64_t ttl = c.refused_at[round];
    if (ttl != 0) net.Set(round, ttl, Refused("198.18." + std::to_string(ttl) + ".1"));
  }
  MtrOptions options = RunOptions(6, 100, rounds);
  MtrResult result = RunMtr("", kDst, options, net.Probe());

  for (int round = 0; round < rounds; ++round) {
    const int64_t last = c.refused_at[round] != 0 ? c.refused_at[round] : 5;
    EXPECT_EQ(net.TtlsOfRound(round).back(), last) << "round " << round;
  }
  // TTL 2 is the first where a router refused.
  ASSERT_EQ(result.Hops.size(), 2u);
  EXPECT_EQ(result.Hops[1].Host, "198.18.2.1");
  EXPECT_EQ(result.Hops[1].Snt, rounds);
  EXPECT_EQ(result.Hops[1].Loss, c.loss_at_2);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunMtrRefusal,
                         testing::Values(RefusalCase{"EveryRound", {2, 2, 2, 2, 2}, 0.0f},
                                         RefusalCase{"LostInLaterRounds", {2, 2, 0, 0, 0}, 60.000004f},
                                         RefusalCase{"OnlyInTheLastRound", {0, 0, 0, 0, 2}, 80.0f},
                                         RefusalCase{"AtTwoTtlsEndsAtTheLower", {3, 2, 3, 0, 3}, 80.0f}),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(RunMtr, ResponderChangingBetweenRoundsLeavesTheLastOneWithAllTimes) {
  ScriptedNetwork net;
  net.Set(0, 1, Answer("198.18.1.1", 3000ns));
  net.Set(1, 1, Answer("198.18.1.9", 1000ns));
  net.Set(2, 1, Answer("198.18.1.7", 2000ns));
  net.Always(4, 2, kDst);
  MtrOptions options = RunOptions(30, 100, 4);
  MtrResult result = RunMtr("", kDst, options, net.Probe());

  ASSERT_EQ(result.Hops.size(), 2u);
  const IcmpHop& hop = result.Hops[0];
  EXPECT_EQ(hop.Host, "198.18.1.7");
  EXPECT_EQ(hop.Address, "198.18.1.7");
  EXPECT_TRUE(hop.Success);
  EXPECT_EQ(hop.LastTime, 2000);
  EXPECT_EQ(hop.BestTime, 1000);
  EXPECT_EQ(hop.WrstTime, 3000);
  EXPECT_EQ(hop.AvgTime, 2000);
  EXPECT_EQ(hop.Loss, 25.0f);
}

// A balancer per packet answers one TTL from two routers: the line names
// the last (Host, unchanged), and the run keeps every responder with the
// probes it answered, in the order of first answer, for the metrics. The
// counts add up to the TTL's answers; a lost probe counts for nobody.
TEST(RunMtr, EveryResponderOfATtlIsKeptWithTheProbesItAnswered) {
  ScriptedNetwork net;
  net.Set(0, 1, Answer("198.18.1.1", 1000ns));
  net.Set(1, 1, Answer("198.18.6.2", 1000ns));
  net.Set(2, 1, Answer("198.18.1.1", 1000ns));
  net.Set(4, 1, Answer("198.18.1.1", 1000ns));
  net.Always(5, 2, kDst);
  MtrOptions options = RunOptions(30, 100, 5);
  MtrResult result = RunMtr("", kDst, options, net.Probe());

  ASSERT_EQ(result.Hops.size(), 2u);
  EXPECT_EQ(result.Hops[0].Host, "198.18.1.1");
  EXPECT_EQ(result.Hops[0].Loss, 20.0f);
  EXPECT_EQ(result.Hops[0].Responders,
            (std::vector<HopResponder>{{"198.18.1.1", 3}, {"198.18.6.2", 1}}));
  EXPECT_EQ(result.Hops[1].Responders, (std::vector<HopResponder>{{kDst, 5}}));
}

TEST(RunMtr, SilentTtlHasNoResponders) {
  ScriptedNetwork net;
  net.Always(2, 1, "198.18.1.1");
  net.Always(2, 3, kDst);
  MtrOptions options = RunOptions(30, 100, 2);
  MtrResult result = RunMtr("", kDst, options, net.Probe());

  ASSERT_EQ(result.Hops.size(), 3u);
  EXPECT_FALSE(result.Hops[1].Success);
  EXPECT_TRUE(result.Hops[1].Responders.empty());
}

TEST(RunMtr, AverageIsInWholeMicroseconds) {
  ScriptedNetwork net;
  net.Set(0, 1, Answer(kDst, 1'000'999ns));
  net.Set(1, 1, Answer(kDst, 500'000ns));
  MtrOptions options = RunOptions(30, 100, 2);
  MtrResult result = RunMtr("", kDst, options, net.Probe());

  ASSERT_EQ(result.Hops.size(), 1u);
  EXPECT_EQ(result.Hops[0].AvgTime, 750'000);  // (1'500'999 div 1000) div 2 * 1000
  EXPECT_EQ(result.Hops[0].BestTime, 500'000);
  EXPECT_EQ(result.Hops[0].WrstTime, 1'000'999);
  EXPECT_EQ(result.Hops[0].LastTime, 500'000);
}

TEST(RunMtr, DestinationAtTtl5ThenAt6KeepsFiveHops) {
  ScriptedNetwork net;
  for (int64_t ttl = 1; ttl <= 4; ++ttl) net.Always(2, ttl, "198.18." + std::to_string(ttl) + ".1");
  net.Set(0, 5, Answer(kDst, 1000ns));
  net.Set(1, 6, Answer(kDst, 1000ns));  // TTL 5 lost in round 1
  MtrOptions options = RunOptions(30, 100, 2);
  MtrResult result = RunMtr("", kDst, options, net.Probe());

  EXPECT_EQ(net.TtlsOfRound(0), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(net.TtlsOfRound(1), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(result.Hops.size(), 5u);
  EXPECT_EQ(result.Hops[4].Host, kDst);
  EXPECT_EQ(result.Hops[4].Loss, 50.0f);
}

TEST(RunMtr, LossDividesByTheConfiguredRoundsEvenForTtlsSomeRoundsNeverReached) {
  ScriptedNetwork net;
  net.Always(3, 1, "198.18.1.1");
  net.Set(0, 2, Answer("198.18.2.2", 1000ns));
  net.Set(0, 3, Answer(kDst, 1000ns));
  net.Set(1, 2, Answer(kDst, 1000ns));  // round 1 ends at TTL 2
  net.Set(2, 2, Answer("198.18.2.2", 1000ns));
  net.Set(2, 3, Answer(kDst, 1000ns));
  MtrOptions options = RunOptions(30, 100, 3);
  MtrResult result = RunMtr("", kDst, options, net.Probe());

  EXPECT_EQ(net.TtlsOfRound(1), (std::vector<int64_t>{1, 2}));
  ASSERT_EQ(result.Hops.size(), 3u);
  EXPECT_EQ(result.Hops[2].Host, kDst);
  EXPECT_EQ(result.Hops[2].Snt, 3);
  EXPECT_EQ(result.Hops[2].Loss, 33.333336f);  // 1 of 3, although only 2 rounds probed TTL 3
}

TEST(RunMtr, LossIsComputedInSinglePrecision) {
  // answered of 10 -> the Loss text a report shows
  const std::vector<std::pair<int, float>> expected = {{0, 100.0f},     {4, 60.000004f}, {3, 70.0f},
                                                       {7, 30.000002f}, {9, 10.0f},      {10, 0.0f}};
  for (auto [answered, loss] : expected) {
    ScriptedNetwork net;
    for (int round = 0; round < answered; ++round) net.Set(round, 1, Answer(kDst, 1000ns));
    MtrOptions options = RunOptions(2, 100, 10);
    MtrResult result = RunMtr("", kDst, options, net.Probe());
    ASSERT_EQ(result.Hops.size(), 1u);
    EXPECT_EQ(result.Hops[0].Loss, loss) << answered << " answered";
  }
  ScriptedNetwork net;
  net.Set(0, 1, Answer(kDst, 1000ns));
  MtrOptions options = RunOptions(2, 100, 3);
  EXPECT_EQ(RunMtr("", kDst, options, net.Probe()).Hops[0].Loss, 66.66667f);
}

TEST(RunMtr, SilentPathGivesMaxHopsMinusOneUnansweredHops) {
  ScriptedNetwork net;
  MtrOptions options;  // all defaults
  MtrResult result = RunMtr("", "2001:db8::7", options, net.Probe());

  EXPECT_EQ(options.MaxHops(), 30);
  EXPECT_EQ(options.TimeoutMs(), 800);
  EXPECT_EQ(options.SntSize(), 10);
  EXPECT_EQ(result.SrcAddress, "::");
  EXPECT_EQ(net.calls.size(), 290u);
  EXPECT_EQ(net.calls[0].timeout, 800ms);
  ASSERT_EQ(result.Hops.size(), 29u);
  for (size_t i = 0; i < result.Hops.size(); ++i) {
    const IcmpHop& hop = result.Hops[i];
    EXPECT_EQ(hop.TTL, static_cast<int64_t>(i + 1));
    EXPECT_EQ(hop.Host, "???");
    EXPECT_EQ(hop.Address, "???");
    EXPECT_FALSE(hop.Success);
    EXPECT_EQ(hop.Snt, 10);
    EXPECT_EQ(hop.Loss, 100.0f);
    EXPECT_EQ(hop.LastTime + hop.AvgTime + hop.BestTime + hop.WrstTime, 0);
  }
}

// A timeout_ms that does not fit a nanosecond count saturates; it must not
// wrap around into a negative (fail at once) or an unrelated timeout.
struct TimeoutCase {
  const char* name;
  int64_t timeout_ms;
  std::chrono::nanoseconds probe_timeout;
};

class RunMtrTimeout : public testing::TestWithParam<TimeoutCase> {};

TEST_P(RunMtrTimeout, ReachesTheProbeInNanosecondsWithoutOverflow) {
  ScriptedNetwork net;
  MtrOptions options = RunOptions(2, GetParam().timeout_ms, 1);
  RunMtr("", kDst, options, net.Probe());
  ASSERT_EQ(net.calls.size(), 1u);
  EXPECT_EQ(net.calls[0].timeout, GetParam().probe_timeout);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunMtrTimeout,
    testing::Values(
        TimeoutCase{"LongestThatFits", 9'223'372'036'854, 9'223'372'036'854'000'000ns},
        TimeoutCase{"OneLongerSaturates", 9'223'372'036'855, std::chrono::nanoseconds::max()},
        TimeoutCase{"Int64MaxSaturates", std::numeric_limits<int64_t>::max(), std::chrono::nanoseconds::max()},
        TimeoutCase{"MostNegativeThatFits", -9'223'372'036'854, -9'223'372'036'854'000'000ns},
        TimeoutCase{"OneMoreNegativeSaturates", -9'223'372'036'855, std::chrono::nanoseconds::min()},
        TimeoutCase{"Int64MinSaturates", std::numeric_limits<int64_t>::min(), std::chrono::nanoseconds::min()},
        TimeoutCase{"SmallNegativeStays", -5, -5ms}),
    [](const testing::TestParamInfo<TimeoutCase>& info) { return info.param.name; });

// An IP header carries a TTL (hop limit) of at most 255: a larger max_hops
// probes and reports no TTL beyond it, and a huge one builds no huge table.
struct MaxHopsCase {
  const char* name;
  int64_t max_hops;
  int64_t highest_ttl;
};

class RunMtrMaxHops : public testing::TestWithParam<MaxHopsCase> {};

TEST_P(RunMtrMaxHops, ProbesAndReportsNoTtlAbove255) {
  // A silent path whose destination answers only from TTL 1000 on: a run
  // that probes beyond 255 still ends.
  constexpr int64_t kFarDestination = 1000;
  int64_t highest = 0;
  ProbeFunction probe = [&](const std::string&, const std::string&, int64_t ttl, int64_t, std::chrono::nanoseconds,
                            int64_t) {
    highest = std::max(highest, ttl);
    return ttl >= kFarDestination ? Answer(kDst, 1000ns) : Lost();
  };
  MtrOptions options = RunOptions(GetParam().max_hops, 100, 1);
  MtrResult result = RunMtr("", kDst, options, probe);

  EXPECT_EQ(highest, GetParam().highest_ttl);
  ASSERT_EQ(result.Hops.size(), static_cast<size_t>(GetParam().highest_ttl));
  EXPECT_EQ(result.Hops.back().TTL, GetParam().highest_ttl);
  EXPECT_EQ(result.ProbesSent, GetParam().highest_ttl);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunMtrMaxHops,
                         testing::Values(MaxHopsCase{"Two", 2, 1}, MaxHopsCase{"Max255", 255, 254},
                                         MaxHopsCase{"Max256", 256, 255}, MaxHopsCase{"Max257", 257, 255},
                                         MaxHopsCase{"Max300", 300, 255},
                                         MaxHopsCase{"Int64Max", std::numeric_limits<int64_t>::max(), 255}),
                         [](const testing::TestParamInfo<MaxHopsCase>& info) { return info.param.name; });

TEST(RunMtr, NothingToProbeGivesAnEmptyHopList) {
  const std::vector<std::tuple<int64_t, int64_t>> cases = {{1, 10}, {-1, 10}, {-5, 10}, {30, -1}};
  for (auto [max_hops, rounds] : cases) {
    ScriptedNetwork net;
    MtrOptions options = RunOptions(max_hops, 100, rounds);
    MtrResult result = RunMtr("", kDst, options, net.Probe());
    EXPECT_TRUE(result.Hops.empty()) << max_hops << " " << rounds;
    EXPECT_TRUE(net.calls.empty());
    EXPECT_EQ(result.DestAddress, kDst);
  }
}

TEST(RunMtr, Ipv4MappedDestinationEndsTheRoundOnTheIpv4Reply) {
  ScriptedNetwork net;
  net.Always(2, 1, "198.18.1.1");
  net.Always(2, 2, kDst);
  MtrOptions options = RunOptions(30, 100, 2);
  MtrResult result = RunMtr("", "::ffff:198.18.4.2", options, net.Probe());
  EXPECT_EQ(result.SrcAddress, "0.0.0.0");
  EXPECT_EQ(result.DestAddress, "::ffff:198.18.4.2");
  EXPECT_EQ(net.calls.size(), 4u);
  EXPECT_EQ(HopHostsOf(result), (std::vector<std::string>{"198.18.1.1", kDst}));
}

TEST(RunMtr, InvalidDestinationStillGivesAFullReport) {
  for (ProbeProtocol protocol : {ProbeProtocol::kIcmp, ProbeProtocol::kTcp, ProbeProtocol::kUdp}) {
    SCOPED_TRACE(ProbeProtocolName(protocol));
    // The real probe: it fails before opening any socket.
    MtrOptions options = RunOptions(4, 100, 2);
    options.SetProtocol(protocol);
    MtrResult result = RunMtr("", "host.example", options);
    EXPECT_EQ(result.SrcAddress, "");
    EXPECT_EQ(result.DestAddress, "host.example");
    EXPECT_EQ(HopHostsOf(result), (std::vector<std::string>{"???", "???", "???"}));
    for (const IcmpHop& hop : result.Hops) {
      EXPECT_EQ(hop.Snt, 2);
      EXPECT_EQ(hop.Loss, 100.0f);
    }
    // Lost, but none of them left the host.
    EXPECT_EQ(result.ProbesSent, 0);
  }
}

TEST(RunMtr, ConcurrentRunsCarryDifferentIdentifiers) {
  constexpr int kRuns = 8;
  std::latch all_probing(kRuns);
  std::mutex mutex;
  std::vector<std::vector<int64_t>> identifiers(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      bool first = true;
      ProbeFunction probe = [&](const std::string&, const std::string&, int64_t, int64_t identifier,
                                std::chrono::nanoseconds, int64_t) {
        if (first) {
          first = false;
          all_probing.arrive_and_wait();  // every run is in progress now
        }
        std::lock_guard lock(mutex);
        identifiers[i].push_back(identifier);
        return Lost();
      };
      MtrOptions options = RunOptions(4, 100, 2);
      RunMtr("", kDst, options, probe);
    });
  }
  for (std::thread& run : runs) run.join();

  std::set<int64_t> distinct;
  for (const std::vector<int64_t>& ids : identifiers) {
    ASSERT_EQ(ids.size(), 6u);
    for (int64_t id : ids) EXPECT_EQ(id, ids[0]) << "one identifier per run";
    EXPECT_GE(ids[0], 0);
    EXPECT_LE(ids[0], 0xffff);
    distinct.insert(ids[0]);
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kRuns));
}

TEST(Icmp, RejectsDestinationsThatAreNoAddress) {
  for (const std::string destination : {"999.1.1.1", "host.example", "fe80::1%lo", ""}) {
    IcmpResult result = Icmp("", destination, 1, 1, 1ms, 0);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.status.message(), "ip: " + destination + " is invalid");
    EXPECT_EQ(result.address, "");
    EXPECT_EQ(result.elapsed, 0ns);
  }
}

TEST(GetDefaultSrcAddr, StandsInForAnEmptySource) {
  EXPECT_EQ(GetDefaultSrcAddr("10.0.0.1", "2001:db8::7"), "10.0.0.1");
  EXPECT_EQ(GetDefaultSrcAddr("10.0.0.1", "not an address"), "10.0.0.1");
  EXPECT_EQ(GetDefaultSrcAddr("", "192.0.2.7"), "0.0.0.0");
  EXPECT_EQ(GetDefaultSrcAddr("", "::ffff:192.0.2.7"), "0.0.0.0");
  EXPECT_EQ(GetDefaultSrcAddr("", "2001:db8::7"), "::");
  EXPECT_EQ(GetDefaultSrcAddr("", "host.example"), "");
}

}  // namespace
