// The report's links over many nodes: a link that the paths of three nodes
// lose on ranks first with its paths and nodes counted; a router that only
// limits its answers and one path's stray lost probe rank no link with
// loss; the page shows the ranking and draws the lossy link in its colour.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/html_page.h"
#include "report/link_ranking.h"
#include "report/link_section.h"
#include "report/svg_charts.h"

namespace {

// A report of `node` to `dest` over `hosts` with each hop's loss; "???" is
// a silent hop.
DecodedReport Report(const std::string& node, const std::string& dest,
                     const std::vector<std::pair<std::string, float>>& hosts, WallSeconds time = 1000) {
  DecodedReport decoded;
  decoded.time = time;
  MtrResult& report = decoded.report;
  report.NodeName = node;
  report.TargetNode = dest;
  report.SrcAddress = "192.0.2." + node.substr(node.size() - 1);
  report.DestAddress = dest;
  for (const auto& [host, loss] : hosts) {
    IcmpHop hop;
    hop.Success = host != "???";
    hop.Address = hop.Host = host;
    hop.TTL = static_cast<int64_t>(report.Hops.size() + 1);
    hop.Snt = 10;
    hop.Loss = loss;
    report.Hops.push_back(hop);
  }
  return decoded;
}

// Three nodes, each with two destinations behind 10.0.2.1; the link
// 10.0.1.1 -> 10.0.2.1 drops a fifth from the second report on. 10.0.3.1
// (node n3's own way) limits its answers. One path of n1 loses one probe at
// its destination once.
LinkCollector Fleet() {
  LinkCollector links;
  for (int round = 0; round < 10; ++round) {
    const float drop = round == 0 ? 0 : 20;
    const WallSeconds at = 1000 + 60 * round;
    for (const char* node : {"n1", "n2", "n3"}) {
      for (const char* dest : {"10.9.0.1", "10.9.0.2"}) {
        links.Add(Report(node, dest, {{"10.0.1.1", 0}, {"10.0.2.1", drop}, {dest, drop}}, at));
      }
    }
    links.Add(Report("n3", "10.9.0.3", {{"10.0.1.1", 0}, {"10.0.3.1", 70}, {"10.9.0.3", 0}}, at));
    links.Add(Report("n3", "10.9.0.4", {{"10.0.1.1", 0}, {"10.0.3.1", 60}, {"???", 100}, {"10.9.0.4", 0}}, at));
    links.Add(Report("n1", "10.9.0.5", {{"10.0.1.1", 0}, {"10.9.0.5", round == 3 ? 10.0f : 0.0f}}, at));
  }
  return links;
}

TEST(LinkRankingTest, SharedLossyLinkRanksFirstWithItsPathsAndNodes) {
  const std::vector<LinkSummary> ranked = Fleet().Ranked();
  ASSERT_FALSE(ranked.empty());
  const LinkSummary& worst = ranked.front();
  EXPECT_EQ(worst.from, "10.0.1.1");
  EXPECT_EQ(worst.to, "10.0.2.1");
  EXPECT_TRUE(worst.RankedWithLoss());
  EXPECT_NEAR(worst.LossPercent(), 18.0, 1e-3) << "a fifth of nine reports of ten";
  EXPECT_EQ(worst.probes, 600);
  EXPECT_EQ(worst.paths, 6u);
  EXPECT_EQ(worst.pathsWithLoss, 6u);
  EXPECT_EQ(worst.nodes, 3u);
  EXPECT_EQ(worst.firstLoss, 1060) << "since the second report";
  EXPECT_EQ(worst.lastLoss, 1540);
  EXPECT_EQ(worst.depth, 1u);
  size_t withLoss = 0;
  for (const LinkSummary& link : ranked) {
    SCOPED_TRACE(link.from + " -> " + link.to);
    if (link.RankedWithLoss()) ++withLoss;
    // The router that limits its answers: none of its links loses.
    if (link.to == "10.0.3.1" || link.from == "10.0.3.1") {
      EXPECT_EQ(link.lostProbes, 0);
    }
    // One path's one lost probe: loss, but not the link's.
    if (link.to == "10.9.0.5") {
      EXPECT_EQ(link.lostProbes, 1);
      EXPECT_FALSE(link.RankedWithLoss());
    }
  }
  EXPECT_EQ(withLoss, 1u);
}

TEST(LinkRankingTest, LinksFromTheSourceStartAtEachNodesAddress) {
  const std::vector<LinkSummary> ranked = Fleet().Ranked();
  size_t fromSources = 0;
  for (const LinkSummary& link : ranked) {
    if (link.to == "10.0.1.1") {
      ++fromSources;
      EXPECT_EQ(link.depth, 0u);
      EXPECT_EQ(link.nodes, 1u) << link.from;
    }
  }
  EXPECT_EQ(fromSources, 3u);
}

TEST(LinkRankingTest, PageShowsTheRankingAndDrawsTheLossyLinkInItsColour) {
  std::string out;
  AppendLinkSection(out, Fleet().Ranked());
  const size_t table = out.find("<table id=\"link-table\">");
  ASSERT_NE(table, std::string::npos);
  const size_t firstRow = out.find("<tr data-from=", table);
  ASSERT_NE(firstRow, std::string::npos);
  EXPECT_TRUE(out.substr(firstRow).starts_with(
      "<tr data-from=\"10.0.1.1\" data-to=\"10.0.2.1\" data-loss=\"18.000\"><td class=\"n\">1</td>"))
      << out.substr(firstRow, 100);
  const std::string lossyLine = "stroke=\"" + std::string(LossLineColour(LossClass(18))) +
                                "\" stroke-width=\"5.6\" data-from=\"10.0.1.1\" data-to=\"10.0.2.1\"";
  EXPECT_NE(out.find(lossyLine), std::string::npos) << out;
  // The rest are drawn in the colour of no loss, the stray loss too.
  const std::string stray = "stroke=\"" + std::string(LossLineColour(0)) +
                            "\" stroke-width=\"1.0\" data-from=\"10.0.1.1\" data-to=\"10.9.0.5\"";
  EXPECT_NE(out.find(stray), std::string::npos);
  std::string none;
  AppendLinkSection(none, {});
  EXPECT_EQ(none, "") << "no links, no section";
}

TEST(LinkRankingTest, OutsideTextInLinksNeverBecomesMarkup) {
  LinkCollector links;
  links.Add(Report("n1", "10.9.0.1", {{"<b>x</b>", 0}, {"10.9.0.1", 0}}));
  std::string out;
  AppendLinkSection(out, links.Ranked());
  EXPECT_EQ(out.find("<b>"), std::string::npos);
  EXPECT_NE(out.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
}

}  // namespace
