// The per-path and per-hop series: the figures of a report, a new report
// replacing every series of its path, and a path leaving with the cycle
// that no longer lists it, late reports included.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "metrics/path_series.h"

namespace {

using prometheus::MetricFamily;

IcmpHop Hop(int64_t ttl, const std::string& host, float loss, Nanos last = 0, Nanos avg = 0, Nanos best = 0,
            Nanos worst = 0) {
  IcmpHop hop;
  hop.Success = host != "???";
  hop.Address = hop.Host = host;
  hop.TTL = ttl;
  hop.Snt = 4;
  hop.LastTime = last;
  hop.AvgTime = avg;
  hop.BestTime = best;
  hop.WrstTime = worst;
  hop.Loss = loss;
  return hop;
}

MtrResult Report(std::vector<IcmpHop> hops, const std::string& dst = "198.18.0.9") {
  MtrResult report;
  report.TargetNode = "far";
  report.Operator = "op";
  report.SrcAddress = "0.0.0.0";
  report.DestAddress = dst;
  report.Hops = std::move(hops);
  return report;
}

const PathKey kKey{"far", "op", "0.0.0.0", "198.18.0.9"};

// "family{label=value,...}" -> value, for every sample served.
std::map<std::string, double> Samples(const PathSeries& series) {
  std::map<std::string, double> samples;
  for (const MetricFamily& family : series.Collect()) {
    for (const auto& metric : family.metric) {
      std::string name = family.name + "{";
      for (const auto& label : metric.label) name += label.name + "=" + label.value + ",";
      samples[name + "}"] = metric.gauge.value;
    }
  }
  return samples;
}

const std::string kPath = "target_node=far,operator=op,src=0.0.0.0,dst=198.18.0.9,";

class PathSeriesTest : public ::testing::Test {
 protected:
  void ListInOneCycle(const std::vector<PathKey>& keys) {
    series_.BeginCycle();
    for (const PathKey& key : keys) series_.List(key);
    series_.EndCycle();
  }
  PathSeries series_;
};

TEST_F(PathSeriesTest, ReportBecomesPathAndHopGauges) {
  ListInOneCycle({kKey});
  series_.Record(Report({Hop(1, "198.18.0.1", 0, 1'500'000, 1'000'000, 500'000, 2'000'000), Hop(2, "???", 100),
                         Hop(3, "198.18.0.9", 60.000004f, 3'000'001, 3'000'000, 2'999'999, 3'000'002)}),
                 1'700'000'000);
  std::map<std::string, double> s = Samples(series_);
  EXPECT_EQ(s["hopvane_path_reached{" + kPath + "}"], 1);
  EXPECT_EQ(s["hopvane_path_hops{" + kPath + "}"], 3);
  EXPECT_EQ(s["hopvane_path_last_measurement_timestamp_seconds{" + kPath + "}"], 1'700'000'000);
  const std::string hop1 = kPath + "ttl=1,host=198.18.0.1,";
  const std::string hop2 = kPath + "ttl=2,host=???,";
  const std::string hop3 = kPath + "ttl=3,host=198.18.0.9,";
  EXPECT_EQ(s["hopvane_hop_loss_ratio{" + hop1 + "}"], 0);
  EXPECT_EQ(s["hopvane_hop_loss_ratio{" + hop2 + "}"], 1);
  EXPECT_DOUBLE_EQ(s["hopvane_hop_loss_ratio{" + hop3 + "}"], static_cast<double>(60.000004f) / 100);
  EXPECT_DOUBLE_EQ(s["hopvane_hop_rtt_last_seconds{" + hop1 + "}"], 0.0015);
  EXPECT_DOUBLE_EQ(s["hopvane_hop_rtt_avg_seconds{" + hop1 + "}"], 0.001);
  EXPECT_DOUBLE_EQ(s["hopvane_hop_rtt_best_seconds{" + hop1 + "}"], 0.0005);
  EXPECT_DOUBLE_EQ(s["hopvane_hop_rtt_worst_seconds{" + hop1 + "}"], 0.002);
  EXPECT_DOUBLE_EQ(s["hopvane_hop_rtt_worst_seconds{" + hop3 + "}"], 0.003000002);
  // A hop that never answered has no round-trip times at all.
  EXPECT_EQ(s.count("hopvane_hop_rtt_last_seconds{" + hop2 + "}"), 0u);
  EXPECT_EQ(s.count("hopvane_hop_rtt_avg_seconds{" + hop2 + "}"), 0u);
  EXPECT_EQ(s.size(), 3u + 3u + 4u * 2u);
}

TEST_F(PathSeriesTest, UnreachedDestinationAndEmptyReport) {
  ListInOneCycle({kKey});
  series_.Record(Report({Hop(1, "198.18.0.1", 0, 1, 1, 1, 1), Hop(2, "???", 100)}), 1);
  EXPECT_EQ(Samples(series_)["hopvane_path_reached{" + kPath + "}"], 0);
  series_.Record(Report({}), 2);
  std::map<std::string, double> s = Samples(series_);
  EXPECT_EQ(s["hopvane_path_reached{" + kPath + "}"], 0);
  EXPECT_EQ(s["hopvane_path_hops{" + kPath + "}"], 0);
  EXPECT_EQ(s.size(), 3u);
}

TEST_F(PathSeriesTest, NewReportReplacesEveryHopOfItsPath) {
  ListInOneCycle({kKey});
  series_.Record(Report({Hop(1, "198.18.0.1", 0, 1, 1, 1, 1), Hop(2, "198.18.0.5", 0, 1, 1, 1, 1),
                         Hop(3, "198.18.0.9", 0, 1, 1, 1, 1)}),
                 1);
  // The route changed: hop 2 answers from elsewhere and the path got shorter.
  series_.Record(Report({Hop(1, "198.18.0.1", 0, 2, 2, 2, 2), Hop(2, "198.18.0.9", 0, 2, 2, 2, 2)}), 2);
  std::map<std::string, double> s = Samples(series_);
  EXPECT_EQ(s.count("hopvane_hop_loss_ratio{" + kPath + "ttl=2,host=198.18.0.5,}"), 0u);
  EXPECT_EQ(s.count("hopvane_hop_loss_ratio{" + kPath + "ttl=3,host=198.18.0.9,}"), 0u);
  EXPECT_EQ(s.count("hopvane_hop_loss_ratio{" + kPath + "ttl=2,host=198.18.0.9,}"), 1u);
  EXPECT_EQ(s["hopvane_path_hops{" + kPath + "}"], 2);
  EXPECT_EQ(s["hopvane_path_last_measurement_timestamp_seconds{" + kPath + "}"], 2);
}

TEST_F(PathSeriesTest, PathLeavesWithTheCycleThatNoLongerListsIt) {
  const PathKey other{"other", "op", "0.0.0.0", "198.18.0.10"};
  ListInOneCycle({kKey, other});
  series_.Record(Report({Hop(1, "198.18.0.9", 0, 1, 1, 1, 1)}), 1);
  series_.Record(Report({Hop(1, "198.18.0.10", 0, 1, 1, 1, 1)}, "198.18.0.10"), 1);
  ASSERT_EQ(series_.PathCount(), 1u) << "the second report names target_node far, not other";
  ListInOneCycle({other});
  EXPECT_EQ(series_.PathCount(), 0u);
  // A slow task of an earlier cycle reporting afterwards does not bring it back.
  series_.Record(Report({Hop(1, "198.18.0.9", 0, 1, 1, 1, 1)}), 3);
  EXPECT_EQ(series_.PathCount(), 0u);
  EXPECT_TRUE(Samples(series_).empty());
}

TEST_F(PathSeriesTest, ReportDuringItsFirstCycleIsKeptAndUnlistedOnesAreDropped) {
  series_.BeginCycle();
  // A fast task may report before the cycle has listed its path.
  series_.Record(Report({Hop(1, "198.18.0.9", 0, 1, 1, 1, 1)}), 1);
  series_.Record(Report({Hop(1, "198.18.0.10", 0, 1, 1, 1, 1)}, "198.18.0.10"), 1);
  series_.List(kKey);
  series_.EndCycle();
  EXPECT_EQ(series_.PathCount(), 1u);
  EXPECT_EQ(Samples(series_)["hopvane_path_hops{" + kPath + "}"], 1);
}

}  // namespace
