// The per-path and per-hop series: the figures of a report, a new report
// replacing every series of its path, and a path leaving with the cycle
// that no longer lists it, late reports included; label values cut to
// their bound; path identities; hop series under the budget, trouble first.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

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
      samples[name + "}"] =
          family.type == prometheus::MetricType::Counter ? metric.counter.value : metric.gauge.value;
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

TEST_F(PathSeriesTest, ReportBecomesPathAndHopSeries) {
  ListInOneCycle({kKey});
  IcmpHop first = Hop(1, "198.18.0.1", 0, 1'500'000, 1'000'000, 500'000, 2'000'000);
  // A balancer per packet: two routers answer TTL 1, the line names the last.
  first.Responders = {{"198.18.0.1", 3}, {"198.18.0.7", 1}};
  series_.Record(Report({first, Hop(2, "???", 100),
                         Hop(3, "198.18.0.9", 60.000004f, 3'000'001, 3'000'000, 2'999'999, 3'000'002)}),
                 1'700'000'000);
  std::map<std::string, double> s = Samples(series_);
  EXPECT_EQ(s["hopvane_path_reached{" + kPath + "}"], 1);
  EXPECT_EQ(s["hopvane_path_hops{" + kPath + "}"], 3);
  EXPECT_EQ(s["hopvane_path_last_measurement_timestamp_seconds{" + kPath + "}"], 1'700'000'000);
  EXPECT_DOUBLE_EQ(s["hopvane_path_loss_ratio{" + kPath + "}"], static_cast<double>(60.000004f) / 100);
  EXPECT_DOUBLE_EQ(s["hopvane_path_rtt_avg_seconds{" + kPath + "}"], 0.003);
  EXPECT_DOUBLE_EQ(s["hopvane_path_rtt_worst_seconds{" + kPath + "}"], 0.003000002);
  EXPECT_EQ(s.count("hopvane_path_identity{" + kPath + "}"), 1u);
  EXPECT_EQ(s["hopvane_path_identity_changes_total{" + kPath + "}"], 0);
  const std::string hop1 = kPath + "ttl=1,";
  const std::string hop2 = kPath + "ttl=2,";
  const std::string hop3 = kPath + "ttl=3,";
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
  // Who answered: one info series per TTL and responder, none for silence.
  EXPECT_EQ(s["hopvane_hop_responder_info{" + hop1 + "host=198.18.0.1,}"], 1);
  EXPECT_EQ(s["hopvane_hop_responder_info{" + hop1 + "host=198.18.0.7,}"], 1);
  EXPECT_EQ(s["hopvane_hop_responder_answers{" + hop1 + "host=198.18.0.1,}"], 3);
  EXPECT_EQ(s["hopvane_hop_responder_answers{" + hop1 + "host=198.18.0.7,}"], 1);
  // A report that names only Host: it answered every answered probe (4 sent, 60 % lost).
  EXPECT_EQ(s["hopvane_hop_responder_answers{" + hop3 + "host=198.18.0.9,}"], 2);
  // A hop that never answered has no round-trip times and no responder.
  EXPECT_EQ(s.count("hopvane_hop_rtt_last_seconds{" + hop2 + "}"), 0u);
  EXPECT_EQ(s.count("hopvane_hop_rtt_avg_seconds{" + hop2 + "}"), 0u);
  EXPECT_EQ(s.count("hopvane_hop_responder_info{" + hop2 + "host=???,}"), 0u);
  // Two links: from the node (no source, no name) to TTL 1, and across
  // the silent TTL 2 to the destination, where 60 % of 4 probes were lost.
  const std::string link1 = "from=,to=198.18.0.1,";
  const std::string link2 = "from=198.18.0.1,to=198.18.0.9,";
  EXPECT_EQ(s["hopvane_link_probes_total{" + link1 + "}"], 4);
  EXPECT_EQ(s["hopvane_link_lost_probes_total{" + link1 + "}"], 0);
  EXPECT_EQ(s["hopvane_link_probes_total{" + link2 + "}"], 4);
  EXPECT_NEAR(s["hopvane_link_lost_probes_total{" + link2 + "}"], 2.4, 1e-5);
  EXPECT_EQ(s["hopvane_link_paths{" + link2 + "}"], 1);
  EXPECT_EQ(s["hopvane_link_paths_with_loss{" + link1 + "}"], 0);
  EXPECT_EQ(s["hopvane_link_paths_with_loss{" + link2 + "}"], 1);
  EXPECT_EQ(s.size(), 8u + 2u * 3u + 4u * 2u + 2u * 3u + 4u * 2u + 3u)
      << "path, hops' losses, answered hops' times, responders, links, the budget and what it left out";
  EXPECT_EQ(s["hopvane_paths_hops_left_out{}"], 0);
  EXPECT_EQ(s["hopvane_metrics_max_series{}"], hopvane::metrics::kDefaultMaxSeries);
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
  EXPECT_EQ(s["hopvane_hop_loss_ratio{" + kPath + "ttl=2,}"], 0.75);
  for (const char* hop : {"ttl=1,", "ttl=2,", "ttl=3,", "ttl=4,", "ttl=5,"}) {
    ASSERT_EQ(s.count("hopvane_hop_onward_loss_ratio{" + kPath + hop + "}"), 1u) << hop;
    EXPECT_EQ(s["hopvane_hop_onward_loss_ratio{" + kPath + hop + "}"], 0) << hop;
  }

  series_.Record(Report({Hop(1, "198.18.0.1", 0, 1, 1, 1, 1), Hop(2, "198.18.0.3", 75, 1, 1, 1, 1), Hop(3, "???", 100),
                         Hop(4, "198.18.0.5", 50, 1, 1, 1, 1), Hop(5, "198.18.0.9", 25, 1, 1, 1, 1)}),
                 2);
  s = Samples(series_);
  const std::map<std::string, double> onward = {
      {"ttl=1,", 0}, {"ttl=2,", 0.25}, {"ttl=3,", 0.25}, {"ttl=4,", 0.25}, {"ttl=5,", 0.25}};
  for (const auto& [hop, ratio] : onward) {
    EXPECT_EQ(s["hopvane_hop_onward_loss_ratio{" + kPath + hop + "}"], ratio) << hop;
  }
  EXPECT_EQ(s["hopvane_hop_loss_ratio{" + kPath + "ttl=4,}"], 0.5);
  EXPECT_EQ(s["hopvane_path_loss_ratio{" + kPath + "}"], 0.25);
}

// An unreached destination loses everything and has no round-trip times;
// its path series are there all the same.
TEST_F(PathSeriesTest, UnreachedDestinationAndEmptyReport) {
  ListInOneCycle({kKey});
  series_.Record(Report({Hop(1, "198.18.0.1", 0, 1, 1, 1, 1), Hop(2, "???", 100)}), 1);
  std::map<std::string, double> s = Samples(series_);
  EXPECT_EQ(s["hopvane_path_reached{" + kPath + "}"], 0);
  EXPECT_EQ(s["hopvane_path_loss_ratio{" + kPath + "}"], 1);
  EXPECT_EQ(s.count("hopvane_path_rtt_avg_seconds{" + kPath + "}"), 0u);
  EXPECT_EQ(s.count("hopvane_path_rtt_worst_seconds{" + kPath + "}"), 0u);
  series_.Record(Report({}), 2);
  s = Samples(series_);
  EXPECT_EQ(s["hopvane_path_reached{" + kPath + "}"], 0);
  EXPECT_EQ(s["hopvane_path_hops{" + kPath + "}"], 0);
  EXPECT_EQ(s["hopvane_path_loss_ratio{" + kPath + "}"], 1);
  EXPECT_EQ(s.size(), 6u + 3u) << "the path's (no links: nothing answered), the budget and what it left out";
}

// Hop values are keyed by TTL: a new responder at a TTL ends and starts
// info series only, and a hop that is gone is gone.
TEST_F(PathSeriesTest, NewReportReplacesEveryHopOfItsPath) {
  ListInOneCycle({kKey});
  series_.Record(Report({Hop(1, "198.18.0.1", 0, 1, 1, 1, 1), Hop(2, "198.18.0.5", 0, 1, 1, 1, 1),
                         Hop(3, "198.18.0.9", 0, 1, 1, 1, 1)}),
                 1);
  const double identity = Samples(series_)["hopvane_path_identity{" + kPath + "}"];
  // The route changed: hop 2 answers from elsewhere and the path got shorter.
  series_.Record(Report({Hop(1, "198.18.0.1", 0, 2, 2, 2, 2), Hop(2, "198.18.0.9", 0, 2, 2, 2, 2)}), 2);
  std::map<std::string, double> s = Samples(series_);
  EXPECT_EQ(s.count("hopvane_hop_loss_ratio{" + kPath + "ttl=3,}"), 0u);
  EXPECT_EQ(s.count("hopvane_hop_loss_ratio{" + kPath + "ttl=2,}"), 1u);
  EXPECT_EQ(s.count("hopvane_hop_responder_info{" + kPath + "ttl=2,host=198.18.0.5,}"), 0u);
  EXPECT_EQ(s.count("hopvane_hop_responder_info{" + kPath + "ttl=2,host=198.18.0.9,}"), 1u);
  EXPECT_EQ(s["hopvane_path_hops{" + kPath + "}"], 2);
  EXPECT_EQ(s["hopvane_path_last_measurement_timestamp_seconds{" + kPath + "}"], 2);
  EXPECT_NE(s["hopvane_path_identity{" + kPath + "}"], identity);
  EXPECT_EQ(s["hopvane_path_identity_changes_total{" + kPath + "}"], 1);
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
  EXPECT_EQ(series_.LinkCount(), 0u) << "its links went with it";
  EXPECT_EQ(Samples(series_), (std::map<std::string, double>{{"hopvane_links_left_out{}", 0},
                                                             {"hopvane_metrics_max_series{}", 200000},
                                                             {"hopvane_paths_hops_left_out{}", 0}}));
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
  EXPECT_EQ(s["hopvane_hop_loss_ratio{" + tcpPath + "ttl=1,}"], 0);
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
  EXPECT_EQ(samples, 2u * (8u + 8u)) << "every sample of the path carries both names";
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

// --- path identities ----------------------------------------------------------

// A report whose TTL t was answered by the addresses of responders[t-1]
// (none: silent), each once per address.
MtrResult Through(const std::vector<std::vector<std::string>>& responders) {
  std::vector<IcmpHop> hops;
  for (size_t i = 0; i < responders.size(); ++i) {
    const int64_t ttl = static_cast<int64_t>(i + 1);
    if (responders[i].empty()) {
      hops.push_back(Hop(ttl, "???", 100));
      continue;
    }
    IcmpHop hop = Hop(ttl, responders[i].back(), 0, 1, 1, 1, 1);
    for (const std::string& host : responders[i]) hop.Responders.push_back({host, 1});
    hops.push_back(hop);
  }
  return Report(std::move(hops));
}

struct IdentityCase {
  const char* name;
  std::vector<std::vector<std::string>> before, after;
  bool same;
};

class PathIdentityTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(PathIdentityTest, ChangesExactlyWhenTheRespondersDo) {
  const IdentityCase& c = GetParam();
  EXPECT_EQ(hopvane::metrics::PathIdentity(Through(c.before)) == hopvane::metrics::PathIdentity(Through(c.after)),
            c.same);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathIdentityTest,
    ::testing::Values(
        IdentityCase{"SameResponders", {{"198.18.1.1"}, {"198.18.0.9"}}, {{"198.18.1.1"}, {"198.18.0.9"}}, true},
        // A balancer per packet answers from both branches in any order.
        IdentityCase{"BalancedTtlInAnotherOrder",
                     {{"198.18.1.1"}, {"198.18.2.2", "198.18.6.2"}, {"198.18.0.9"}},
                     {{"198.18.1.1"}, {"198.18.6.2", "198.18.2.2"}, {"198.18.0.9"}},
                     true},
        IdentityCase{"OtherResponderAtOneTtl",
                     {{"198.18.1.1"}, {"198.18.2.2"}, {"198.18.0.9"}},
                     {{"198.18.1.1"}, {"198.18.6.2"}, {"198.18.0.9"}},
                     false},
        IdentityCase{"SecondResponderAppears",
                     {{"198.18.1.1"}, {"198.18.2.2"}},
                     {{"198.18.1.1"}, {"198.18.2.2", "198.18.6.2"}},
                     false},
        IdentityCase{"OneMoreHop", {{"198.18.1.1"}, {"198.18.0.9"}}, {{"198.18.1.1"}, {}, {"198.18.0.9"}}, false},
        IdentityCase{"SilentTtlAnswers", {{"198.18.1.1"}, {}, {"198.18.0.9"}},
                     {{"198.18.1.1"}, {"198.18.2.2"}, {"198.18.0.9"}}, false},
        // The same addresses at other TTLs are another path.
        IdentityCase{"AddressesMovedBetweenTtls",
                     {{"198.18.1.1", "198.18.2.2"}, {}},
                     {{"198.18.1.1"}, {"198.18.2.2"}},
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// Fixed across processes, hosts and versions: a daemon that restarts or is
// upgraded serves the same identity for the same path, and rules comparing
// identities across daemons hold. Below 2^53, so the gauge holds it exactly.
TEST(PathIdentityTest, IsAFixedHashThatAGaugeHoldsExactly) {
  const uint64_t identity = hopvane::metrics::PathIdentity(Through({{"198.18.1.1"}, {}, {"198.18.0.9"}}));
  EXPECT_EQ(identity, 7236023616144427u);
  EXPECT_LT(identity, uint64_t{1} << 53);
  EXPECT_EQ(static_cast<uint64_t>(static_cast<double>(identity)), identity);
}

// --- hop series under the budget --------------------------------------------

std::string PathOf(const std::string& targetNode) {
  return "target_node=" + targetNode + ",operator=op,src=0.0.0.0,dst=198.18.0.9,protocol=icmp,port=,";
}

// Four paths whose label order is the reverse of their trouble:
//   a-quiet      reached, no loss, same responders        8 path + 16 hop series
//   b-changed    reached, no loss, TTL 1 moved lately     8 path + 16 hop series
//   c-lossy      reached, 25 % lost at the destination    8 path + 16 hop series
//   d-unreached  TTL 2 silent                             6 path + 10 hop series
// The path series and the three gauges take 33 series of any budget; the
// one link with loss (198.18.1.1 -> 198.18.0.9, on c-lossy) comes next,
// 4 more. The three links without loss take 12 before the quiet path.
class BudgetTest : public ::testing::Test {
 protected:
  static constexpr size_t kPathSeries = 37;

  void SetUp() override {
    series_.BeginCycle();
    for (const char* name : {"a-quiet", "b-changed", "c-lossy", "d-unreached"}) {
      series_.List({name, "op", "0.0.0.0", "198.18.0.9"});
    }
    series_.EndCycle();
    Record("a-quiet", Through({{"198.18.1.1"}, {"198.18.0.9"}}));
    Record("b-changed", Through({{"198.18.1.1"}, {"198.18.0.9"}}));
    Record("b-changed", Through({{"198.18.1.2"}, {"198.18.0.9"}}));
    MtrResult lossy = Through({{"198.18.1.1"}, {"198.18.0.9"}});
    lossy.Hops[1].Loss = 25;
    Record("c-lossy", lossy);
    Record("d-unreached", Through({{"198.18.1.1"}, {}}));
  }

  void Record(const std::string& targetNode, MtrResult report) {
    report.TargetNode = targetNode;
    series_.Record(report, 1);
  }

  // The target_node of every path with hop series, and the left-out gauge;
  // checks that every path has its path series and that a path's hop series
  // are whole or absent.
  std::set<std::string> WithHopSeries(double* leftOut) {
    std::map<std::string, double> s = Samples(series_);
    std::set<std::string> served;
    for (const char* name : {"a-quiet", "b-changed", "c-lossy", "d-unreached"}) {
      EXPECT_EQ(s.count("hopvane_path_hops{" + PathOf(name) + "}"), 1u) << name;
      const bool ttl1 = s.count("hopvane_hop_loss_ratio{" + PathOf(name) + "ttl=1,}") != 0;
      const bool ttl2 = s.count("hopvane_hop_onward_loss_ratio{" + PathOf(name) + "ttl=2,}") != 0;
      const bool info = s.count("hopvane_hop_responder_info{" + PathOf(name) + "ttl=1,host=198.18.1." +
                                (std::string(name) == "b-changed" ? "2" : "1") + ",}") != 0;
      EXPECT_TRUE(ttl1 == ttl2 && ttl1 == info) << name << ": whole or absent";
      if (ttl1) served.insert(name);
    }
    *leftOut = s["hopvane_paths_hops_left_out{}"];
    size_t all = 0;
    for (const MetricFamily& family : series_.Collect()) all += family.metric.size();
    EXPECT_LE(all, std::max<size_t>(budget_, kPathSeries)) << "within the budget, or the path series alone";
    return served;
  }

  size_t budget_ = hopvane::metrics::kDefaultMaxSeries;
  PathSeries series_;
};

struct BudgetCase {
  const char* name;
  size_t budget;  // beyond the path series
  std::set<std::string> withHops;
};

class BudgetOrderTest : public BudgetTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(BudgetOrderTest, HopSeriesGoToTroubleFirstWholeOrNotAtAll) {
  budget_ = kPathSeries + GetParam().budget;
  series_.SetMaxSeries(budget_);
  double leftOut = -1;
  EXPECT_EQ(WithHopSeries(&leftOut), GetParam().withHops);
  EXPECT_EQ(leftOut, 4.0 - static_cast<double>(GetParam().withHops.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BudgetOrderTest,
    ::testing::Values(BudgetCase{"PathSeriesOnly", 0, {}},
                      BudgetCase{"UnreachedFirst", 10, {"d-unreached"}},
                      BudgetCase{"ThenOnwardLoss", 26, {"d-unreached", "c-lossy"}},
                      // b-changed would fit without c-lossy, but comes after it.
                      BudgetCase{"OneShortOfTheNextPath", 41, {"d-unreached", "c-lossy"}},
                      BudgetCase{"ThenChangedIdentity", 42, {"d-unreached", "c-lossy", "b-changed"}},
                      // The links without loss come before the quiet path.
                      BudgetCase{"LinksBeforeTheQuietPath", 69, {"d-unreached", "c-lossy", "b-changed"}},
                      BudgetCase{"EveryPath", 70, {"a-quiet", "b-changed", "c-lossy", "d-unreached"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Even a budget below the path series serves every path series: a path is
// always observable, only its hop table waits.
TEST_F(BudgetTest, BudgetBelowThePathSeriesStillServesThemAll) {
  budget_ = 5;
  series_.SetMaxSeries(budget_);
  double leftOut = -1;
  EXPECT_EQ(WithHopSeries(&leftOut), std::set<std::string>{});
  EXPECT_EQ(leftOut, 4);
  EXPECT_EQ(Samples(series_)["hopvane_metrics_max_series{}"], 5);
  series_.SetMaxSeries(0);
  EXPECT_EQ(Samples(series_)["hopvane_metrics_max_series{}"], hopvane::metrics::kDefaultMaxSeries) << "0: default";
}

// A changed identity puts a path ahead for the report that changed it and
// the two after; then it is a quiet path again. A path whose trouble ends
// goes back too.
TEST_F(BudgetTest, TroubleEndsAndThePathFallsBackInTheOrder) {
  // d-unreached gets through below: two more path series.
  budget_ = kPathSeries + 2 + 16;
  series_.SetMaxSeries(budget_);
  Record("d-unreached", Through({{"198.18.1.1"}, {"198.18.0.9"}}));
  MtrResult lossless = Through({{"198.18.1.1"}, {"198.18.0.9"}});
  Record("c-lossy", lossless);
  double leftOut = -1;
  // d-unreached's identity changed as it got through.
  EXPECT_EQ(WithHopSeries(&leftOut), std::set<std::string>{"b-changed"});
  Record("b-changed", Through({{"198.18.1.2"}, {"198.18.0.9"}}));
  Record("b-changed", Through({{"198.18.1.2"}, {"198.18.0.9"}}));
  EXPECT_EQ(WithHopSeries(&leftOut), std::set<std::string>{"b-changed"}) << "changed two reports ago";
  Record("b-changed", Through({{"198.18.1.2"}, {"198.18.0.9"}}));
  EXPECT_EQ(WithHopSeries(&leftOut), std::set<std::string>{"d-unreached"}) << "b-changed's change is old now";
  EXPECT_EQ(Samples(series_)["hopvane_path_identity_changes_total{" + PathOf("b-changed") + "}"], 1);
  EXPECT_EQ(Samples(series_)["hopvane_path_identity_changes_total{" + PathOf("d-unreached") + "}"], 1);
  EXPECT_EQ(leftOut, 3);
}

// A path that leaves the list leaves the order too: the next scrape neither
// serves nor counts it, and the room it leaves goes to the next path.
TEST_F(BudgetTest, PathThatLeavesTheListLeavesTheOrder) {
  budget_ = kPathSeries + 15;
  series_.SetMaxSeries(budget_);
  double leftOut = -1;
  EXPECT_EQ(WithHopSeries(&leftOut), std::set<std::string>{"d-unreached"});
  series_.BeginCycle();
  for (const char* name : {"a-quiet", "b-changed", "c-lossy"}) series_.List({name, "op", "0.0.0.0", "198.18.0.9"});
  series_.EndCycle();
  std::map<std::string, double> s = Samples(series_);
  EXPECT_EQ(s.count("hopvane_path_hops{" + PathOf("d-unreached") + "}"), 0u);
  EXPECT_EQ(s.count("hopvane_hop_loss_ratio{" + PathOf("d-unreached") + "ttl=1,}"), 0u);
  EXPECT_EQ(s["hopvane_paths_hops_left_out{}"], 2);
  EXPECT_EQ(s.count("hopvane_hop_loss_ratio{" + PathOf("c-lossy") + "ttl=1,}"), 1u);
}

// Which links a scrape serves under the budget: the one with loss right
// after the path series, the others only after the paths in trouble.
TEST_F(BudgetTest, LinkWithLossFirstAndTheOthersAfterThePathsInTrouble) {
  const std::string lossy = "hopvane_link_probes_total{from=198.18.1.1,to=198.18.0.9,}";
  const std::string lossless = "hopvane_link_probes_total{from=,to=198.18.1.1,}";
  for (const auto& [beyond, withLossy, withLossless, leftOut] : std::vector<std::tuple<size_t, bool, bool, double>>{
           {0, true, false, 3}, {42, true, false, 3}, {46, true, true, 2}, {58, true, true, 0}}) {
    SCOPED_TRACE("budget beyond the path series " + std::to_string(beyond));
    series_.SetMaxSeries(kPathSeries + beyond);
    std::map<std::string, double> s = Samples(series_);
    EXPECT_EQ(s.count(lossy), withLossy ? 1u : 0u);
    // Three paths' latest reports cross it: a-quiet, c-lossy, d-unreached.
    EXPECT_EQ(s.count(lossless), withLossless ? 1u : 0u);
    if (withLossless) {
      EXPECT_EQ(s["hopvane_link_paths{from=,to=198.18.1.1,}"], 3);
    }
    EXPECT_EQ(s["hopvane_links_left_out{}"], leftOut);
  }
  series_.SetMaxSeries(kPathSeries - 1);
  EXPECT_EQ(Samples(series_)["hopvane_links_left_out{}"], 4) << "not even the link with loss";
}

// --- links -------------------------------------------------------------------

// Link counters add up over the paths that cross a link and over their
// reports; the paths gauges count the latest reports only; a link that no
// latest report crosses goes with its counters.
TEST(LinkSeriesTest, CountersAddUpOverPathsAndReports) {
  PathSeries series;
  series.BeginCycle();
  for (const char* name : {"p1", "p2"}) series.List({name, "op", "10.0.0.1", "198.18.0.9"});
  series.EndCycle();
  const auto record = [&](const char* name, const std::string& hop2, float destinationLoss) {
    MtrResult report = Through({{"198.18.1.1"}, {hop2}, {"198.18.0.9"}});
    report.TargetNode = name;
    report.SrcAddress = "10.0.0.1";
    report.Hops[1].Loss = destinationLoss;  // what is lost from hop 2 on
    report.Hops[2].Loss = destinationLoss;
    series.Record(report, 1);
  };
  record("p1", "198.18.2.1", 25);
  record("p2", "198.18.2.1", 0);
  record("p1", "198.18.2.1", 50);
  std::map<std::string, double> s = Samples(series);
  const std::string shared = "{from=198.18.1.1,to=198.18.2.1,}";
  EXPECT_EQ(s["hopvane_link_probes_total" + shared], 12) << "three reports of 4 probes";
  EXPECT_EQ(s["hopvane_link_lost_probes_total" + shared], 3) << "1 and 2 of p1's, none of p2's";
  EXPECT_EQ(s["hopvane_link_lost_probes_total{from=198.18.2.1,to=198.18.0.9,}"], 0) << "loss began before";
  EXPECT_EQ(s["hopvane_link_probes_total{from=10.0.0.1,to=198.18.1.1,}"], 12);
  EXPECT_EQ(s["hopvane_link_paths" + shared], 2);
  EXPECT_EQ(s["hopvane_link_paths_with_loss" + shared], 1);
  EXPECT_EQ(series.LinkCount(), 3u);

  // p1 moves to another second hop: the shared link keeps p2 and its
  // counters, p1's loss now begins on its new link.
  record("p1", "198.18.2.7", 25);
  s = Samples(series);
  EXPECT_EQ(s["hopvane_link_probes_total" + shared], 12);
  EXPECT_EQ(s["hopvane_link_paths" + shared], 1);
  EXPECT_EQ(s["hopvane_link_paths_with_loss" + shared], 0);
  EXPECT_EQ(s["hopvane_link_lost_probes_total{from=198.18.1.1,to=198.18.2.7,}"], 1);
  EXPECT_EQ(series.LinkCount(), 5u);

  // p2 leaves the list: the links only it crossed go.
  series.BeginCycle();
  series.List({"p1", "op", "10.0.0.1", "198.18.0.9"});
  series.EndCycle();
  s = Samples(series);
  EXPECT_EQ(s.count("hopvane_link_probes_total" + shared), 0u);
  EXPECT_EQ(s.count("hopvane_link_probes_total{from=198.18.2.1,to=198.18.0.9,}"), 0u);
  EXPECT_EQ(s["hopvane_link_paths{from=10.0.0.1,to=198.18.1.1,}"], 1);
  EXPECT_EQ(series.LinkCount(), 3u);
}

// A path that loops crosses a link twice in one report: its probes count
// twice, the path once.
TEST(LinkSeriesTest, LoopingPathIsOnePathOnItsLink) {
  PathSeries series;
  series.BeginCycle();
  series.List({"far", "op", "10.0.0.1", "198.18.0.9"});
  series.EndCycle();
  MtrResult report = Through({{"198.18.1.1"}, {"198.18.2.1"}, {"198.18.1.1"}, {"198.18.2.1"}});
  report.SrcAddress = "10.0.0.1";
  series.Record(report, 1);
  std::map<std::string, double> s = Samples(series);
  EXPECT_EQ(s["hopvane_link_probes_total{from=198.18.1.1,to=198.18.2.1,}"], 8);
  EXPECT_EQ(s["hopvane_link_paths{from=198.18.1.1,to=198.18.2.1,}"], 1);
  EXPECT_EQ(s["hopvane_link_paths{from=198.18.2.1,to=198.18.1.1,}"], 1);
}

// The default budget on the node it was chosen for: 10,000 unreached paths
// of 16 TTLs (3 answering), 60,000 path series and 50 hop series each.
TEST(DefaultBudgetTest, TenThousandPathsAreAllServedAndTheRestFillsTheBudget) {
  PathSeries series;
  series.BeginCycle();
  for (int t = 0; t < 10000; ++t) series.List({"t" + std::to_string(t), "op", "0.0.0.0", "198.18.0.9"});
  series.EndCycle();
  std::vector<std::vector<std::string>> ttls(16);
  ttls[0] = {"198.18.1.1"};
  ttls[1] = {"198.18.2.2"};
  ttls[2] = {"198.18.3.2"};
  for (int t = 0; t < 10000; ++t) {
    MtrResult report = Through(ttls);
    report.TargetNode = "t" + std::to_string(t);
    series.Record(report, 1);
  }
  size_t reached = 0, loss = 0, leftOut = 0, all = 0;
  for (const MetricFamily& family : series.Collect()) {
    all += family.metric.size();
    if (family.name == "hopvane_path_reached") reached = family.metric.size();
    if (family.name == "hopvane_hop_loss_ratio") loss = family.metric.size();
    if (family.name == "hopvane_paths_hops_left_out") leftOut = static_cast<size_t>(family.metric.at(0).gauge.value);
  }
  const size_t withHops = (hopvane::metrics::kDefaultMaxSeries - 60003) / 50;
  EXPECT_EQ(reached, 10000u);
  EXPECT_EQ(loss, withHops * 16);
  EXPECT_EQ(leftOut, 10000 - withHops);
  EXPECT_LE(all, hopvane::metrics::kDefaultMaxSeries);
}

}  // namespace
