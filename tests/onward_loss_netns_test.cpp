// labels: netns
// The daemon's onward loss of a hop (the least loss among the hop and the
// answering hops after it) against real routers: routers at Linux's default
// ICMP limits lose most of their own answers while the path loses nothing,
// and a router that drops some of what it forwards loses for every hop
// after it but not for the hops before.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/daemon_in_testnet.h"
#include "support/http_get.h"
#include "support/many_destinations_fixture.h"
#include "support/router_limits.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kLossyTargets = 100;
constexpr int kDestinationTtl = 4;

// A per-hop sample of the metrics text: its TTL and value.
struct HopSample {
  int ttl = 0;
  double value = 0;
};

// The samples of the per-hop family `name` in a text exposition.
std::vector<HopSample> HopSamples(const std::string& text, const std::string& name) {
  std::vector<HopSample> samples;
  const std::regex sample("^" + name + R"re(\{[^}]*ttl="([0-9]+)"[^}]*\} (\S+)$)re");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch found;
    if (std::regex_match(line, found, sample)) samples.push_back({std::stoi(found[1]), std::stod(found[2])});
  }
  return samples;
}

struct Figures {
  int samples = 0;
  double sum = 0;
  double Mean() const { return samples == 0 ? 0 : sum / samples; }
};

std::map<int, Figures> PerTtl(const std::vector<HopSample>& samples) {
  std::map<int, Figures> perTtl;
  for (const HopSample& sample : samples) {
    perTtl[sample.ttl].samples += 1;
    perTtl[sample.ttl].sum += sample.value;
  }
  return perTtl;
}

std::string Describe(const std::map<int, Figures>& perTtl) {
  std::string text;
  for (const auto& [ttl, figures] : perTtl) {
    text += "TTL " + std::to_string(ttl) + ": mean " + std::to_string(figures.Mean()) + " of " +
            std::to_string(figures.samples) + "; ";
  }
  return text;
}

class OnwardLossTest : public ManyDestinationsTest {
 protected:
  void TearDown() override {
    ManyDestinationsTest::TearDown();
    if (net_ && net_->ok()) {
      EXPECT_TRUE(LiftIcmpLimits(*net_).ok());
    }
  }

  // One unpaced cycle of kLossyTargets destinations, 3 probes per hop, TTL 1..4;
  // returns the daemon's metrics text once every report is in.
  std::string MeasureOnceAndScrape() {
    const std::vector<std::string> destinations = ManyDestinations(4, kLossyTargets);
    // Unanswered hops cost their timeout; half a second keeps runs short.
    std::string config =
        "interval: 3600\nmax_hops: 5\nping_count: 3\ntimeout_ms: 500\n"
        "metrics:\n  listen: \"127.0.0.1:9469\"\ntargets:\n";
    for (size_t i = 0; i < destinations.size(); ++i) {
      config += "  - {dst: \"" + destinations[i] + "\", target_node: t" + std::to_string(i) + "}\n";
    }
    daemon_->WriteConfig(config);
    StartOnSource();
    if (HasFatalFailure()) return "";
    reports_ = daemon_->WaitForReports(kLossyTargets);
    EXPECT_EQ(reports_.size(), static_cast<size_t>(kLossyTargets));
    Result<HttpReply> reply = Error("not scraped");
    EXPECT_TRUE(net_->InSource([&] { reply = HttpGet("http://127.0.0.1:9469/metrics"); }).ok());
    if (!reply.ok() || reply.value().status != 200) {
      ADD_FAILURE() << "no metrics: " << (reply.ok() ? reply.value().body : reply.error().message());
      return "";
    }
    return reply.value().body;
  }

  std::vector<json> reports_;
};

TEST_F(OnwardLossTest, RoutersAtLinuxDefaultLimitsLoseTheirOwnAnswersButNoOnwardLoss) {
  Status limited = SetLinuxDefaultIcmpLimits(*net_);
  ASSERT_TRUE(limited.ok()) << limited.error().message();
  const std::string metrics = MeasureOnceAndScrape();
  ASSERT_FALSE(metrics.empty());

  // Every destination answers every probe.
  for (const json& report : reports_) {
    ASSERT_EQ(report["Hops"].size(), static_cast<size_t>(kDestinationTtl)) << report.dump();
    EXPECT_EQ(report["Hops"].back().value("Loss", -1.0), 0) << report.dump();
  }
  const std::map<int, Figures> own = PerTtl(HopSamples(metrics, "hopvane_hop_loss_ratio"));
  const std::map<int, Figures> onward = PerTtl(HopSamples(metrics, "hopvane_hop_onward_loss_ratio"));
  std::cout << "[ figures  ] own loss " << Describe(own) << "\n[ figures  ] onward loss " << Describe(onward) << "\n";
  for (int ttl = 1; ttl <= kDestinationTtl; ++ttl) {
    ASSERT_TRUE(own.count(ttl) && onward.count(ttl)) << "no series for TTL " << ttl;
    EXPECT_EQ(onward.at(ttl).samples, kLossyTargets) << "TTL " << ttl;
    EXPECT_EQ(onward.at(ttl).sum, 0) << "TTL " << ttl << ": " << Describe(onward);
  }
  // A router answers one source about once a second after a burst of six.
  for (int ttl = 1; ttl < kDestinationTtl; ++ttl) EXPECT_GT(own.at(ttl).Mean(), 0.5) << "TTL " << ttl;
}

TEST_F(OnwardLossTest, ForwardLossAtRouterTwoShowsOnwardFromHopThreeOn) {
  // Router 2 drops a tenth of what it forwards, both ways: the probes that
  // expire at router 3 or reach the destination and their answers. Routers
  // 1 and 2 answer their own probes, which router 2 does not forward.
  // (Routers limiting their answers would blur it: a hop whose own answers
  // are lost takes the least loss after it, the destination's.)
  Status dropping = DropShareOfForwarded(*net_, 2, 10);
  ASSERT_TRUE(dropping.ok()) << dropping.error().message();
  const std::string metrics = MeasureOnceAndScrape();
  ASSERT_FALSE(metrics.empty());

  const std::map<int, Figures> own = PerTtl(HopSamples(metrics, "hopvane_hop_loss_ratio"));
  const std::map<int, Figures> onward = PerTtl(HopSamples(metrics, "hopvane_hop_onward_loss_ratio"));
  std::cout << "[ figures  ] own loss " << Describe(own) << "\n[ figures  ] onward loss " << Describe(onward) << "\n";
  for (int ttl = 1; ttl <= kDestinationTtl; ++ttl) {
    ASSERT_TRUE(onward.count(ttl)) << "no series for TTL " << ttl << ": " << Describe(onward);
  }
  EXPECT_EQ(onward.at(1).sum, 0) << Describe(onward);
  EXPECT_EQ(onward.at(2).sum, 0) << Describe(onward);
  // Some 19 % of the destination's probes go (a tenth each way), and about
  // as many of router 3's: over a hundred paths some lose at both.
  EXPECT_GT(onward.at(3).sum, 0) << Describe(onward);
  EXPECT_GT(onward.at(kDestinationTtl).Mean(), 0.05) << Describe(onward);
}

}  // namespace
