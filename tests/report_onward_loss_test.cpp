// hopvane-report's drawing of onward loss: heat map cells in the colour of
// a hop's onward loss with the rest of its own loss hatched, the page's one
// hatch pattern and its legend, and the last report's hop table with both
// figures. Drawn from a small fixture of result lines.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "report/chart_columns.h"
#include "report/html_page.h"
#include "report/path_history.h"
#include "report/report_line.h"
#include "report/report_time.h"
#include "report/svg_charts.h"
#include "run/result_line.h"
#include "support/text_count.h"

namespace {

constexpr char kOnwardDest[] = "198.51.100.7";

struct OnwardHopSpec {
  std::string host;  // "???": no answer
  float loss = 0;
};

// Three reports a minute apart, each with `hops`, read back from their lines.
std::vector<PathHistory> PathOf(const std::vector<OnwardHopSpec>& hops) {
  ReportCollector collector({});
  for (int i = 0; i < 3; ++i) {
    MtrResult report;
    report.NodeName = "near";
    report.TargetNode = "far";
    report.Timestamp = FormatWallTime(*ParseWallTime("2026-12-15 09:00:00") + 60 * i);
    report.SrcAddress = "192.0.2.1";
    report.DestAddress = kOnwardDest;
    for (const OnwardHopSpec& spec : hops) {
      IcmpHop hop;
      hop.TTL = static_cast<int64_t>(report.Hops.size() + 1);
      hop.Host = hop.Address = spec.host;
      hop.Success = spec.host != "???";
      hop.Snt = 10;
      hop.Loss = spec.loss;
      if (hop.Success) hop.LastTime = hop.AvgTime = hop.BestTime = hop.WrstTime = 1'000'000;
      report.Hops.push_back(hop);
    }
    auto decoded = DecodeReportLine(MarshalMtrResult(report).value());
    EXPECT_TRUE(decoded.ok()) << decoded.error().message();
    if (decoded.ok()) collector.Add(std::move(decoded.value()));
  }
  return collector.Finish();
}

std::string HeatMapOf(const std::vector<OnwardHopSpec>& hops) {
  std::vector<PathHistory> paths = PathOf(hops);
  const TimeFrame frame = FrameOf(paths);
  std::string svg;
  AppendLossHeatMap(svg, AggregateColumns(paths.at(0), frame, kMaxColumns), frame);
  return svg;
}

// The d attribute of every <path> whose attributes match `attributes`.
std::vector<std::string> PathData(const std::string& svg, const std::string& attributes) {
  std::vector<std::string> found;
  const std::regex element("<path class=\"(?:cell|hatch)\" " + attributes + " d=\"([^\"]*)\">");
  for (std::sregex_iterator it(svg.begin(), svg.end(), element), end; it != end; ++it) found.push_back((*it)[1]);
  return found;
}

// The rectangles of a path's d: "M56 14h...z" each.
std::vector<std::string> Rectangles(const std::string& d) {
  std::vector<std::string> rects;
  for (size_t at = 0; at < d.size();) {
    const size_t end = d.find('z', at);
    rects.push_back(d.substr(at, end - at + 1));
    at = end + 1;
  }
  return rects;
}

struct HeatMapCase {
  const char* name;
  std::vector<OnwardHopSpec> hops;
  std::vector<int> cellClasses;  // loss classes drawn, each once
  int hatchClass;                // -1: nothing hatched
};

class OnwardHeatMapTest : public ::testing::TestWithParam<HeatMapCase> {};

TEST_P(OnwardHeatMapTest, CellsShowOnwardLossAndTheRestIsHatched) {
  const HeatMapCase& c = GetParam();
  const std::string svg = HeatMapOf(c.hops);
  std::vector<int> drawn;
  for (int lossClass = 0; lossClass < kLossClasses; ++lossClass) {
    const auto paths = PathData(svg, "data-loss=\"" + std::to_string(lossClass) + "\" fill=\"[^\"]*\"");
    if (!paths.empty()) drawn.push_back(lossClass);
  }
  EXPECT_EQ(drawn, c.cellClasses) << svg;
  const auto hatched = PathData(svg, "data-rest=\"\\d\" fill=\"url\\(#hatch\\)\"");
  if (c.hatchClass < 0) {
    EXPECT_TRUE(hatched.empty()) << svg;
    return;
  }
  ASSERT_EQ(hatched.size(), 1u) << svg;
  EXPECT_EQ(PathData(svg, "data-rest=\"" + std::to_string(c.hatchClass) + "\" fill=\"url\\(#hatch\\)\"").size(), 1u)
      << svg;
  // The hatch lies exactly over the second TTL's cells, which have the
  // colour of no loss.
  const std::string noLoss = PathData(svg, "data-loss=\"0\" fill=\"[^\"]*\"").at(0);
  const std::vector<std::string> rects = Rectangles(hatched[0]);
  ASSERT_EQ(rects.size(), 1u) << hatched[0];
  EXPECT_NE(noLoss.find(rects[0]), std::string::npos) << rects[0] << " not among " << noLoss;
  EXPECT_EQ(Rectangles(noLoss).size(), 3u) << "the three TTLs, each one run";
}

INSTANTIATE_TEST_SUITE_P(Paths, OnwardHeatMapTest,
                         ::testing::Values(
                             // r2 answers 40 % of its probes; everything after it answers all.
                             HeatMapCase{"RateLimitedRouter", {{"r1"}, {"r2", 60}, {kOnwardDest}}, {0}, 5},
                             HeatMapCase{"SilentRouter", {{"r1"}, {"???", 100}, {kOnwardDest}}, {0}, 6},
                             // Loss from r2 on is the path's: drawn in its colour, not hatched.
                             HeatMapCase{"RealLossFromTheSecondHop", {{"r1"}, {"r2", 30}, {kOnwardDest, 30}}, {0, 4}, -1},
                             // Nothing answers after r1: the silent tail is no router's doing.
                             HeatMapCase{"UnreachedDestination", {{"r1"}, {"???", 100}, {"???", 100}}, {0, 6}, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OnwardPageTest, OneHatchPatternALegendAndBothLossesInTheHopTable) {
  std::vector<PathHistory> paths = PathOf({{"r1"}, {"r2", 60}, {"r3", 30}, {kOnwardDest, 30}});
  PageFacts facts;
  facts.reports = 3;
  const std::string page = RenderReportPage(paths, facts);
  EXPECT_EQ(Count(page, "<pattern id=\"hatch\""), 1u);
  EXPECT_LT(page.find("<pattern id=\"hatch\""), page.find("<svg class=\"lossmap\""))
      << "the pattern before the charts that use it";
  EXPECT_EQ(Count(page, "Hatched: this router limits or skips its ICMP answers; the path itself does not lose there"),
            1u);
  EXPECT_NE(page.find("<th class=\"n\">Loss %</th><th class=\"n\">Onward loss %</th>"), std::string::npos);
  // r1 loses nothing; r2 loses 60 % of its own answers but only 30 % onward,
  // as do r3 and the destination. Loss is bad where it is onward loss.
  EXPECT_NE(page.find("<td>r1</td><td class=\"n\">0.0</td><td class=\"n\">0.0</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>r2</td><td class=\"n bad\">60.0</td><td class=\"n bad\">30.0</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>r3</td><td class=\"n bad\">30.0</td><td class=\"n bad\">30.0</td>"), std::string::npos);
  EXPECT_NE(page.find(std::string("<td>") + kOnwardDest + "</td><td class=\"n bad\">30.0</td><td class=\"n bad\">30.0</td>"),
            std::string::npos);
}

TEST(OnwardPageTest, ARouterLimitingItsAnswersIsNoBadLoss) {
  std::vector<PathHistory> paths = PathOf({{"r1"}, {"r2", 60}, {kOnwardDest}});
  PageFacts facts;
  facts.reports = 3;
  const std::string page = RenderReportPage(paths, facts);
  EXPECT_NE(page.find("<td>r2</td><td class=\"n\">60.0</td><td class=\"n\">0.0</td>"), std::string::npos);
  EXPECT_NE(page.find("fill=\"url(#hatch)\""), std::string::npos);
}

}  // namespace
