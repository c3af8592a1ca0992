// The per-path and per-hop series: the figures of a report, a new report
// replacing every series of its path, and a path leaving with the cycle
// that no longer lists it, late reports included; label values cut to
// their bound and the series of one scrape capped.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "metrics/path_series.h"

namespace {

using hopvane::metrics::BoundedLabelValue;
using hopvane::metrics::kMaxLabelValueBytes;
using hopvane::metrics::PathKey;
using hopvane::metrics::PathSeries;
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

const std::string kPath = "target_node=far,operator=op,src=0.0.0.0,dst=198.18.0.9,protocol=icmp,port=,";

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
  EXPECT_EQ(s["hopvane_hop_onward_loss_ratio{" + hop1 + "}"], 0);
  EXPECT_DOUBLE_EQ(s["hopvane_hop_onward_loss_ratio{" + hop2 + "}"], static_cast<double>(60.000004f) / 100);
  EXPECT_DOUBLE_EQ(s["hopvane_hop_onward_loss_ratio{" + hop3 + "}"], static_cast<double>(60.000004f) / 100);
  EXPECT_DOUBLE_EQ(s["hopvane_hop_rtt_last_seconds{" + hop1 + "}"], 0.0015);
  EXPECT_DOUBLE_EQ(s["hopvane_hop_rtt_avg_seconds{" + hop1 + "}"], 0.001);
  EXPECT_DOUBLE_EQ(s["hopvane_hop_rtt_best_seconds{" + hop1 + "}"], 0.0005);
  EXPECT_DOUBLE_EQ(s["hopvane_hop_rtt_worst_seconds{" + hop1 + "}"], 0.002);
  EXPECT_DOUBLE_EQ(s["hopvane_hop_rtt_worst_seconds{" + hop3 + "}"], 0.003000002);
  // A hop that never answered has no round-trip times at all.
  EXPECT_EQ(s.count("hopvane_hop_rtt_last_seconds{" + hop2 + "}"), 0u);
  EXPECT_EQ(s.count("hopvane_hop_rtt_avg_seconds{" + hop2 + "}"), 0u);
  EXPECT_EQ(s.size(), 3u + 2u * 3u + 4u * 2u + 1u) << "path, hops' losses, answered hops' times, paths not served";
  EXPECT_EQ(s["hopvane_paths_not_served{}"], 0);
}

// Each hop's onward loss beside its own: a router limiting its answers
// (hop 2) loses nothing onward, real loss from hop 4 on is onward loss from
// there, and the silent hop 3 takes the loss of the hops after it.
TEST_F(PathSeriesTest, OnwardLossIsServedBesideEachHopsOwnLoss) {
  ListInOneCycle({kKey});
  series_.Record(Report({Hop(1, "198.18.0.1", 0, 1, 1, 1, 1), Hop(2, "198.18.0.3", 75, 1, 1, 1, 1), Hop(3, "???", 100),
                         Hop(4, "198.18.0.5", 0, 1, 1, 1, 1), Hop(5, "198.18.0.9", 0, 1, 1, 1, 1)}),
                 1);
  std::map<std::string, double> s = Samples(series_);
  EXPECT_EQ(s["hopvane_hop_loss_ratio{" + kPath + "ttl=2,host=198.18.0.3,}"], 0.75);
  for (const char* hop : {"ttl=1,host=198.18.0.1,", "ttl=2,host=198.18.0.3,", "ttl=3,host=???,",
                          "ttl=4,host=198.18.0.5,", "ttl=5,host=198.18.0.9,"}) {
    ASSERT_EQ(s.count("hopvane_hop_onward_loss_ratio{" + kPath + hop + "}"), 1u) << hop;
    EXPECT_EQ(s["hopvane_hop_onward_loss_ratio{" + kPath + hop + "}"], 0) << hop;
  }

  series_.Record(Report({Hop(1, "198.18.0.1", 0, 1, 1, 1, 1), Hop(2, "198.18.0.3", 75, 1, 1, 1, 1), Hop(3, "???", 100),
                         Hop(4, "198.18.0.5", 50, 1, 1, 1, 1), Hop(5, "198.18.0.9", 25, 1, 1, 1, 1)}),
                 2);
  s = Samples(series_);
  const std::map<std::string, double> onward = {{"ttl=1,host=198.18.0.1,", 0},
                                                {"ttl=2,host=198.18.0.3,", 0.25},
                                                {"ttl=3,host=???,", 0.25},
                                                {"ttl=4,host=198.18.0.5,", 0.25},
                                                {"ttl=5,host=198.18.0.9,", 0.25}};
  for (const auto& [hop, ratio] : onward) {
    EXPECT_EQ(s["hopvane_hop_onward_loss_ratio{" + kPath + hop + "}"], ratio) << hop;
  }
  EXPECT_EQ(s["hopvane_hop_loss_ratio{" + kPath + "ttl=4,host=198.18.0.5,}"], 0.5);
}

TEST_F(PathSeriesTest, UnreachedDestinationAndEmptyReport) {
  ListInOneCycle({kKey});
  series_.Record(Report({Hop(1, "198.18.0.1", 0, 1, 1, 1, 1), Hop(2, "???", 100)}), 1);
  EXPECT_EQ(Samples(series_)["hopvane_path_reached{" + kPath + "}"], 0);
  series_.Record(Report({}), 2);
  std::map<std::string, double> s = Samples(series_);
  EXPECT_EQ(s["hopvane_path_reached{" + kPath + "}"], 0);
  EXPECT_EQ(s["hopvane_path_hops{" + kPath + "}"], 0);
  EXPECT_EQ(s.size(), 3u + 1u) << "the path's and paths not served";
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
  EXPECT_EQ(Samples(series_), (std::map<std::string, double>{{"hopvane_paths_not_served{}", 0}}));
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

// One destination probed three ways is three paths: each report replaces
// only its own path's series, and a cycle that stops listing one of them
// keeps the others.
TEST_F(PathSeriesTest, ProtocolsAndPortsOfOneDestinationAreSeparatePaths) {
  const PathKey tcp{"far", "op", "0.0.0.0", "198.18.0.9", ProbeProtocol::kTcp, 443};
  const PathKey udp{"far", "op", "0.0.0.0", "198.18.0.9", ProbeProtocol::kUdp, 33434};
  ListInOneCycle({kKey, tcp, udp});
  auto reportOf = [](ProbeProtocol protocol, int64_t port, std::vector<IcmpHop> hops) {
    MtrResult report = Report(std::move(hops));
    report.Protocol = protocol;
    report.Port = port;
    return report;
  };
  series_.Record(reportOf(ProbeProtocol::kIcmp, 0, {Hop(1, "198.18.0.1", 0, 1, 1, 1, 1), Hop(2, "???", 100)}), 1);
  series_.Record(reportOf(ProbeProtocol::kTcp, 443, {Hop(1, "198.18.0.9", 0, 1, 1, 1, 1)}), 1);
  series_.Record(reportOf(ProbeProtocol::kUdp, 33434, {Hop(1, "198.18.0.1", 0, 1, 1, 1, 1)}), 1);
  EXPECT_EQ(series_.PathCount(), 3u);
  const std::string tcpPath = "target_node=far,operator=op,src=0.0.0.0,dst=198.18.0.9,protocol=tcp,port=443,";
  const std::string udpPath = "target_node=far,operator=op,src=0.0.0.0,dst=198.18.0.9,protocol=udp,port=33434,";
  std::map<std::string, double> s = Samples(series_);
  EXPECT_EQ(s["hopvane_path_reached{" + kPath + "}"], 0);
  EXPECT_EQ(s["hopvane_path_hops{" + kPath + "}"], 2);
  EXPECT_EQ(s["hopvane_path_reached{" + tcpPath + "}"], 1);
  EXPECT_EQ(s["hopvane_path_hops{" + tcpPath + "}"], 1);
  EXPECT_EQ(s["hopvane_hop_loss_ratio{" + tcpPath + "ttl=1,host=198.18.0.9,}"], 0);
  EXPECT_EQ(s["hopvane_path_reached{" + udpPath + "}"], 0);

  // A port that is not listed is another path: its report is dropped.
  series_.Record(reportOf(ProbeProtocol::kTcp, 80, {Hop(1, "198.18.0.9", 0, 1, 1, 1, 1)}), 2);
  EXPECT_EQ(series_.PathCount(), 3u);

  ListInOneCycle({kKey, udp});
  s = Samples(series_);
  EXPECT_EQ(series_.PathCount(), 2u);
  EXPECT_EQ(s.count("hopvane_path_hops{" + tcpPath + "}"), 0u);
  EXPECT_EQ(s["hopvane_path_hops{" + kPath + "}"], 2);
  EXPECT_EQ(s["hopvane_path_hops{" + udpPath + "}"], 1);
}

// --- label values cut to their bound ----------------------------------------

struct CutCase {
  const char* name;
  std::string value;
  std::string served;
};

class LabelCutTest : public ::testing::TestWithParam<CutCase> {};

const std::string kMark = "\u2026";

// The path is listed and reported under the full names, as a cycle and its
// task do: the report is taken and served under the cut ones.
TEST_P(LabelCutTest, NamesAreServedCutToTheirBoundWithAMark) {
  const CutCase& c = GetParam();
  PathSeries series;
  series.BeginCycle();
  series.List({c.value, c.value, "0.0.0.0", "198.18.0.9"});
  series.EndCycle();
  MtrResult report = Report({Hop(1, "198.18.0.9", 0, 1, 1, 1, 1)});
  report.TargetNode = report.Operator = c.value;
  series.Record(report, 1);
  ASSERT_EQ(series.PathCount(), 1u);
  size_t samples = 0;
  for (const MetricFamily& family : series.Collect()) {
    for (const auto& metric : family.metric) {
      for (const auto& label : metric.label) {
        EXPECT_LE(label.value.size(), kMaxLabelValueBytes) << family.name << " " << label.name;
        if (label.name == "target_node" || label.name == "operator") {
          EXPECT_EQ(label.value, c.served) << family.name << " " << label.name;
          ++samples;
        }
      }
    }
  }
  EXPECT_EQ(samples, 2u * (3u + 6u)) << "every sample of the path carries both names";
  EXPECT_EQ(BoundedLabelValue(c.value), c.served);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LabelCutTest,
    ::testing::Values(CutCase{"Short", "far", "far"},
                      CutCase{"AtTheBound", std::string(256, 'a'), std::string(256, 'a')},
                      CutCase{"OneByteOver", std::string(257, 'a'), std::string(253, 'a') + kMark},
                      CutCase{"Megabytes", std::string(4 << 20, 'a'), std::string(253, 'a') + kMark},
                      // The cut would fall inside the two bytes of "\u00e9": the whole
                      // character goes.
                      CutCase{"CharacterNotSplit", std::string(252, 'a') + "\u00e9" + std::string(10, 'x'),
                              std::string(252, 'a') + kMark},
                      CutCase{"CharacterEndingAtTheCutKept", std::string(251, 'a') + "\u00e9" + std::string(10, 'x'),
                              std::string(251, 'a') + "\u00e9" + kMark}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LabelCutTest, NamesThatAgreeUpToTheCutAreOnePath) {
  PathSeries series;
  const std::string common(300, 'n');
  series.BeginCycle();
  series.List({common + "1", "op", "0.0.0.0", "198.18.0.9"});
  series.List({common + "2", "op", "0.0.0.0", "198.18.0.9"});
  series.EndCycle();
  MtrResult report = Report({});
  report.TargetNode = common + "2";
  series.Record(report, 1);
  report.TargetNode = common + "1";
  series.Record(report, 2);
  EXPECT_EQ(series.PathCount(), 1u) << "one series set, not two with the same labels";
}

// --- series per scrape ------------------------------------------------------

// "family{label=value,...}" of the path series served, without the count of
// the paths left out.
size_t PathSeriesServed(const PathSeries& series, double* notServed) {
  size_t served = 0;
  for (const MetricFamily& family : series.Collect()) {
    if (family.name == "hopvane_paths_not_served") {
      EXPECT_EQ(family.metric.size(), 1u);
      *notServed = family.metric.at(0).gauge.value;
    } else {
      served += family.metric.size();
    }
  }
  return served;
}

MtrResult ReportOf(const std::string& targetNode, int answeredHops) {
  std::vector<IcmpHop> hops;
  for (int ttl = 1; ttl <= answeredHops; ++ttl)
    hops.push_back(Hop(ttl, "198.18.1." + std::to_string(ttl), 0, 1, 1, 1, 1));
  MtrResult report = Report(std::move(hops));
  report.TargetNode = targetNode;
  return report;
}

TEST(SeriesCapTest, PathsAreServedWholeInLabelOrderWhileTheyFit) {
  // a: 3 + 6 series; b: 3 + 2 * 6; c: 3. With room for 12, a and c fill it
  // exactly, and b, which would not fit, is left out whole.
  PathSeries series(12);
  series.BeginCycle();
  for (const char* name : {"a", "b", "c"}) series.List({name, "op", "0.0.0.0", "198.18.0.9"});
  series.EndCycle();
  series.Record(ReportOf("c", 0), 1);
  series.Record(ReportOf("b", 2), 1);
  series.Record(ReportOf("a", 1), 1);
  double notServed = -1;
  EXPECT_EQ(PathSeriesServed(series, &notServed), 12u);
  EXPECT_EQ(notServed, 1);
  std::map<std::string, double> s = Samples(series);
  EXPECT_EQ(s.count("hopvane_path_hops{target_node=a,operator=op,src=0.0.0.0,dst=198.18.0.9,protocol=icmp,port=,}"),
            1u);
  EXPECT_EQ(s.count("hopvane_path_hops{target_node=b,operator=op,src=0.0.0.0,dst=198.18.0.9,protocol=icmp,port=,}"),
            0u);
  EXPECT_EQ(s.count("hopvane_path_hops{target_node=c,operator=op,src=0.0.0.0,dst=198.18.0.9,protocol=icmp,port=,}"),
            1u);
}

// The limit a daemon runs with: 3000 paths of 30 answered hops would be
// 549000 series.
TEST(SeriesCapTest, DefaultLimitHoldsForAHugeList) {
  PathSeries series;
  series.BeginCycle();
  for (int t = 0; t < 3000; ++t) series.List({"t" + std::to_string(t), "op", "0.0.0.0", "198.18.0.9"});
  series.EndCycle();
  for (int t = 0; t < 3000; ++t) series.Record(ReportOf("t" + std::to_string(t), 30), 1);
  double notServed = -1;
  const size_t served = PathSeriesServed(series, &notServed);
  EXPECT_LE(served, hopvane::metrics::kMaxSeriesPerScrape);
  EXPECT_GT(served, hopvane::metrics::kMaxSeriesPerScrape - 183) << "as many whole paths as fit";
  EXPECT_EQ(notServed, 3000 - static_cast<double>(served / 183));
}

}  // namespace
