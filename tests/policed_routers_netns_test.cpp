// labels: netns
// The real daemon measuring many destinations through routers that police
// their time-exceeded messages to 100 a second, as the control planes of
// hardware routers do. Unpaced, a cycle sends every target's first probes
// in the same moment and the routers drop most of their answers; with
// probe_rate the daemon spreads the targets over the interval and paces
// its probes, so the hops lose (almost) nothing and every target is still
// measured once an interval, at the same place in it from cycle to cycle
// and from daemon to daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_in_testnet.h"
#include "support/many_destinations_fixture.h"
#include "support/router_limits.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPolicedPerSecond = 100;
// Each router gets a quarter of the probes (TTL 1..3 and the destination's
// TTL 4): 75 a second, inside the policer's 100.
constexpr int kProbeRate = 300;
constexpr int kPingCount = 3;
constexpr int kPolicedDestinationTtl = 4;

struct Probes {
  long long sent = 0;
  long long lost = 0;
  double Ratio() const { return sent == 0 ? 0 : static_cast<double>(lost) / static_cast<double>(sent); }
};

// Probes sent and lost per TTL, summed over `reports`.
std::map<int, Probes> ProbesPerTtl(const std::vector<json>& reports) {
  std::map<int, Probes> perTtl;
  for (const json& report : reports) {
    for (const json& hop : report.value("Hops", json::array())) {
      const long long sent = hop.value("Snt", 0LL);
      Probes& probes = perTtl[hop.value("TTL", 0)];
      probes.sent += sent;
      probes.lost += std::llround(hop.value("Loss", 0.0) * static_cast<double>(sent) / 100.0);
    }
  }
  return perTtl;
}

std::string Describe(const std::map<int, Probes>& perTtl) {
  std::string text;
  for (const auto& [ttl, probes] : perTtl) {
    text += "TTL " + std::to_string(ttl) + ": " + std::to_string(probes.lost) + "/" + std::to_string(probes.sent) +
            " lost; ";
  }
  return text;
}

// The first report of each destination.
std::map<std::string, json> FirstReportOfEach(const std::vector<json>& reports) {
  std::map<std::string, json> first;
  for (const json& report : reports) first.emplace(report.value("DestAddress", ""), report);
  return first;
}

std::vector<json> Values(const std::map<std::string, json>& byDestination) {
  std::vector<json> values;
  for (const auto& [dst, report] : byDestination) values.push_back(report);
  return values;
}

// The daemon's configuration: `destinations` as targets t0, t1, ...; a
// destination that misses a probe ends its round at TTL 4 all the same.
std::string MeasureConfig(const std::vector<std::string>& destinations, int intervalSeconds, int probeRate,
                          ProbeEngine engine, int timeoutMs = 1000) {
  std::string config = "interval: " + std::to_string(intervalSeconds) + "\nmax_hops: " +
                       std::to_string(kPolicedDestinationTtl + 1) + "\nping_count: " + std::to_string(kPingCount) +
                       "\ntimeout_ms: " + std::to_string(timeoutMs) + "\n" + ProbeSocketsLine(engine);
  if (probeRate > 0) config += "probe_rate: " + std::to_string(probeRate) + "\n";
  config += "targets:\n";
  for (size_t i = 0; i < destinations.size(); ++i) {
    config += "  - {dst: \"" + destinations[i] + "\", target_node: t" + std::to_string(i) + "}\n";
  }
  return config;
}

class PolicedRoutersTest : public ManyDestinationsTest {
 protected:
  void SetUp() override {
    ManyDestinationsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status policed = PoliceRouterIcmpErrors(*net_, kPolicedPerSecond);
    ASSERT_TRUE(policed.ok()) << policed.error().message();
  }

  // Waits until every one of `destinations` has a report in `daemon`'s
  // result file, at most `timeout`; returns the first report of each.
  static std::map<std::string, json> WaitForEveryDestination(DaemonUnderTest& daemon,
                                                             const std::vector<std::string>& destinations,
                                                             std::chrono::seconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      std::map<std::string, json> first = FirstReportOfEach(daemon.Reports());
      if (first.size() >= destinations.size() || Clock::now() >= deadline) return first;
      daemon.PassTime(250ms);
    }
  }

  // The checks of a paced cycle: every destination reported, each run
  // begun within the interval after `startedAt`, the hops (TTL 1..3)
  // losing at most 1 % of their probes, the destinations none.
  static void ExpectPacedCycleLosesNothing(const std::vector<std::string>& destinations,
                                           const std::map<std::string, json>& reports, std::time_t startedAt,
                                           int intervalSeconds) {
    ASSERT_EQ(reports.size(), destinations.size()) << "destinations not reported within the interval";
    for (const auto& [dst, report] : reports) {
      const std::time_t begun = ParseResultTimestamp(report.value("Timestamp", ""));
      // Timestamps are whole seconds, and the daemon takes a moment to start.
      EXPECT_GE(begun, startedAt) << dst;
      EXPECT_LE(begun, startedAt + intervalSeconds + 2) << dst << " begun after the interval";
      const json& hops = report["Hops"];
      ASSERT_EQ(hops.size(), static_cast<size_t>(kPolicedDestinationTtl)) << report.dump();
      EXPECT_EQ(hops.back().value("Host", ""), dst) << report.dump();
      EXPECT_EQ(hops.back().value("Loss", -1.0), 0) << "the destination lost probes: " << report.dump();
    }
    const std::map<int, Probes> perTtl = ProbesPerTtl(Values(reports));
    for (int ttl = 1; ttl < kPolicedDestinationTtl; ++ttl) {
      ASSERT_TRUE(perTtl.count(ttl)) << Describe(perTtl);
      EXPECT_LE(perTtl.at(ttl).Ratio(), 0.01) << "TTL " << ttl << ": " << Describe(perTtl);
    }
    std::cout << "[ figures  ] " << destinations.size() << " targets: " << Describe(perTtl) << "\n";
  }

};

class PolicedRoutersEngineTest : public PolicedRoutersTest, public ::testing::WithParamInterface<ProbeEngine> {
 protected:
  // Runs one paced cycle of `destinations` and checks it.
  void ExpectPacedCycle(const std::vector<std::string>& destinations, int intervalSeconds) {
    daemon_->WriteConfig(MeasureConfig(destinations, intervalSeconds, kProbeRate, GetParam()));
    const std::time_t startedAt = std::time(nullptr);
    const Clock::time_point started = Clock::now();
    ASSERT_NO_FATAL_FAILURE(StartOnSource());
    // The last run begins at the end of the interval at the latest; its
    // own length is a second or so. The rest is patience.
    const std::map<std::string, json> reports =
        WaitForEveryDestination(*daemon_, destinations, std::chrono::seconds(intervalSeconds) + 30s);
    const double reportedAfter = std::chrono::duration<double>(Clock::now() - started).count();
    std::cout << "[ figures  ] " << destinations.size() << " targets reported after " << reportedAfter << " s\n";
    // A paced run of 12 probes takes well under a second when the pacer
    // keeps up; a backlog would show here.
    EXPECT_LE(reportedAfter, intervalSeconds + 10.0) << "the last runs ended long after the interval";
    ExpectPacedCycleLosesNothing(destinations, reports, startedAt, intervalSeconds);
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, PolicedRoutersEngineTest,
                         ::testing::Values(ProbeEngine::kPerProbe, ProbeEngine::kShared),
                         [](const ::testing::TestParamInfo<ProbeEngine>& info) { return ProbeEngineName(info.param); });

TEST_P(PolicedRoutersEngineTest, ThousandTargetsPacedTo300PerSecondLoseNoHopAnswers) {
  // 12,000 probes a cycle: 40 s at the rate, inside the 60 s interval.
  ExpectPacedCycle(ManyDestinations(4, 1000), 60);
}

TEST_P(PolicedRoutersEngineTest, HundredTargetsPacedTo300PerSecondLoseNoHopAnswers) {
  // 1,200 probes a cycle: 4 s at the rate; an 8 s interval leaves them half
  // of it, so a slow (sanitizer) build still fits.
  ExpectPacedCycle(ManyDestinations(4, 100), 8);
}

TEST_P(PolicedRoutersEngineTest, TenIpv6TargetsPacedTo300PerSecondLoseNoHopAnswers) {
  // 120 probes a cycle, well within the routers' burst even unpaced at
  // TTL 2 and 3; router 1 alone loses some then (13-33 %). Over IPv6, so the
  // policer of ICMPv6 errors is in the way too.
  ExpectPacedCycle(ManyDestinations(6, 10), 4);
}

TEST_P(PolicedRoutersEngineTest, HundredTargetsUnpacedLoseMostHopAnswers) {
  // Unanswered hops cost their timeout; half a second keeps the run short.
  const std::vector<std::string> destinations = ManyDestinations(4, 100);
  daemon_->WriteConfig(MeasureConfig(destinations, 3600, 0, GetParam(), 500));
  ASSERT_NO_FATAL_FAILURE(StartOnSource());
  const std::map<std::string, json> reports = WaitForEveryDestination(*daemon_, destinations, 60s);
  ASSERT_EQ(reports.size(), destinations.size());

  const std::map<int, Probes> perTtl = ProbesPerTtl(Values(reports));
  for (int ttl = 1; ttl < kPolicedDestinationTtl; ++ttl) ASSERT_TRUE(perTtl.count(ttl)) << Describe(perTtl);
  // Router 1 takes the cycle's first probes all at once. Later hops see
  // them a little spread out by the answers before (most with the
  // per-probe engine under the sanitizer: 45 %, 34 % and 24 % at TTL 1..3).
  EXPECT_GT(perTtl.at(1).Ratio(), 0.30) << Describe(perTtl);
  for (int ttl = 2; ttl < kPolicedDestinationTtl; ++ttl) {
    EXPECT_GT(perTtl.at(ttl).Ratio(), 0.10) << "TTL " << ttl << ": " << Describe(perTtl);
  }
  // The policer takes only the routers' errors: every echo reply arrives.
  for (const auto& [dst, report] : reports) {
    EXPECT_EQ(report["Hops"].back().value("Host", ""), dst) << report.dump();
    EXPECT_EQ(report["Hops"].back().value("Loss", -1.0), 0) << report.dump();
  }
  std::cout << "[ figures  ] unpaced, 100 targets: " << Describe(perTtl) << "\n";
}

// When each daemon saw its entries: the log read every few milliseconds.
class EntryTimes {
 public:
  explicit EntryTimes(DaemonUnderTest& daemon) : daemon_(daemon) {}

  void Poll() {
    const std::vector<std::string> entries = daemon_.Entries();
    const Clock::time_point now = Clock::now();
    for (size_t i = seen_.size(); i < entries.size(); ++i) seen_.push_back({entries[i], now});
  }

  // When `entry` was first seen; nullopt before.
  std::optional<Clock::time_point> First(const std::string& entry) const {
    for (const auto& [text, at] : seen_) {
      if (text == entry) return at;
    }
    return std::nullopt;
  }

  // When the runs towards `dst` were started, in order.
  std::vector<Clock::time_point> Starts(const std::string& dst) const {
    std::vector<Clock::time_point> starts;
    for (const auto& [text, at] : seen_) {
      if (text.starts_with("Start Mtr from ") && text.ends_with(" to " + dst)) starts.push_back(at);
    }
    return starts;
  }

 private:
  DaemonUnderTest& daemon_;
  std::vector<std::pair<std::string, Clock::time_point>> seen_;
};

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// How far apart two offsets within `interval` are, across its end too.
double CircularDistance(double a, double b, double interval) {
  const double apart = std::fabs(a - b);
  return std::min(apart, interval - apart);
}

TEST_F(PolicedRoutersTest, TwoDaemonsStartEachTargetAtTheSameOffsetEveryCycle) {
  // One daemon of each engine, the second started 2.3 s (not a whole
  // number of seconds) after the first: each target must begin at the same
  // offset from its daemon's cycle start, one interval apart from cycle to
  // cycle. Ten IPv6 targets (the IPv6 policer) of 12 probes; together far
  // below what the routers let through. A 6 s interval keeps the test short
  // and still tells offsets apart: a target at a random place would miss
  // its 1 s window two times in three.
  constexpr int kInterval = 6;
  const std::vector<std::string> destinations = ManyDestinations(6, 10);
  daemon_->WriteConfig(MeasureConfig(destinations, kInterval, kProbeRate, ProbeEngine::kPerProbe));
  auto otherDir = TempDir::Make("daemon");
  ASSERT_TRUE(otherDir.ok()) << otherDir.error().message();
  DaemonUnderTest other(otherDir.value()->path());
  other.WriteConfig(MeasureConfig(destinations, kInterval, kProbeRate, ProbeEngine::kShared));

  EntryTimes first(*daemon_), second(other);
  const std::time_t startedAt = std::time(nullptr);
  ASSERT_TRUE(daemon_->Start(net_->ExecArgv("src", daemon_->Argv())).ok());
  const Clock::time_point secondDue = Clock::now() + 2300ms;
  bool secondStarted = false;
  std::time_t secondStartedAt = 0;
  const Clock::time_point deadline = Clock::now() + DaemonUnderTest::kPatience;
  auto done = [&] {
    for (const std::string& dst : destinations) {
      if (first.Starts(dst).size() < 2 || second.Starts(dst).size() < 2) return false;
    }
    return true;
  };
  while (!done() && Clock::now() < deadline) {
    if (!secondStarted && Clock::now() >= secondDue) {
      secondStartedAt = std::time(nullptr);
      ASSERT_TRUE(other.Start(net_->ExecArgv("src", other.Argv())).ok());
      secondStarted = true;
    }
    first.Poll();
    if (secondStarted) second.Poll();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(done()) << daemon_->process().StderrSoFar() << other.process().StderrSoFar();
  const auto firstCycle = first.First("Start Server");
  const auto secondCycle = second.First("Start Server");
  ASSERT_TRUE(firstCycle && secondCycle);

  double earliest = kInterval, latest = 0, worstDistance = 0;
  for (const std::string& dst : destinations) {
    const std::vector<Clock::time_point> firstStarts = first.Starts(dst), secondStarts = second.Starts(dst);
    EXPECT_NEAR(Seconds(firstStarts[1] - firstStarts[0]), kInterval, 1.0) << dst << ", per-probe daemon";
    EXPECT_NEAR(Seconds(secondStarts[1] - secondStarts[0]), kInterval, 1.0) << dst << ", shared daemon";
    const double firstOffset = std::fmod(Seconds(firstStarts[0] - *firstCycle), kInterval);
    const double secondOffset = std::fmod(Seconds(secondStarts[0] - *secondCycle), kInterval);
    const double distance = CircularDistance(firstOffset, secondOffset, kInterval);
    worstDistance = std::max(worstDistance, distance);
    EXPECT_LE(distance, 1.0)
        << dst << ": offset " << firstOffset << " s in one daemon, " << secondOffset << " s in the other";
    earliest = std::min(earliest, firstOffset);
    latest = std::max(latest, firstOffset);
  }
  // Offsets all alike would make the comparison above say little.
  EXPECT_GT(latest - earliest, kInterval / 3.0) << "the targets' offsets are not spread over the interval";
  std::cout << "[ figures  ] offsets from " << earliest << " s to " << latest << " s; the daemons differ by "
            << worstDistance << " s at most\n";

  // The reports say the same in their own timestamps (whole seconds).
  const std::vector<json> reports = daemon_->Reports();
  for (const std::string& dst : destinations) {
    std::vector<std::time_t> begun;
    for (const json& report : reports) {
      if (report.value("DestAddress", "") == dst) begun.push_back(ParseResultTimestamp(report.value("Timestamp", "")));
    }
    if (begun.size() >= 2) {
      EXPECT_NEAR(static_cast<double>(begun[1] - begun[0]), kInterval, 2.0) << dst;
    }
  }
  // Both daemons together still stay inside what the routers let through.
  ExpectPacedCycleLosesNothing(destinations, FirstReportOfEach(reports), startedAt, kInterval);
  ExpectPacedCycleLosesNothing(destinations, FirstReportOfEach(other.Reports()), secondStartedAt, kInterval);
}

}  // namespace
