// The links of a report: silent hops folded into the link that spans them,
// the first link from the source (or the node when the source is not set),
// the last to the last hop that answered, loss credited only where onward
// loss rises, never a negative share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/report_links.h"

namespace {

// A hop of a report: "???" never answered (and so lost every probe).
struct HopSpec {
  std::string host;
  float loss = 0;
  int64_t snt = 10;
};

struct LinksCase {
  const char* name;
  std::string source;
  std::vector<HopSpec> hops;
  std::vector<LinkCrossing> links;
};

MtrResult ReportOf(const LinksCase& c) {
  MtrResult report;
  report.NodeName = "edge-1";
  report.SrcAddress = c.source;
  report.DestAddress = "10.9.9.9";
  for (const HopSpec& spec : c.hops) {
    IcmpHop hop;
    hop.Success = spec.host != "???";
    hop.Address = hop.Host = spec.host;
    hop.TTL = static_cast<int64_t>(report.Hops.size() + 1);
    hop.Snt = spec.snt;
    hop.Loss = spec.loss;
    report.Hops.push_back(hop);
  }
  return report;
}

class ReportLinksTest : public ::testing::TestWithParam<LinksCase> {};

TEST_P(ReportLinksTest, LinksAndTheLossThatBeginsOnThem) {
  const std::vector<LinkCrossing> links = ReportLinks(ReportOf(GetParam()));
  ASSERT_EQ(links.size(), GetParam().links.size());
  for (size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE("link " + std::to_string(i));
    EXPECT_EQ(links[i].from, GetParam().links[i].from);
    EXPECT_EQ(links[i].to, GetParam().links[i].to);
    EXPECT_EQ(links[i].probes, GetParam().links[i].probes);
    EXPECT_NEAR(links[i].lostProbes, GetParam().links[i].lostProbes, 1e-4);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportLinksTest,
    ::testing::Values(
        LinksCase{"CleanPathFromTheSourceAddress",
                  "10.0.0.1",
                  {{"10.1.0.1"}, {"10.2.0.1"}, {"10.9.9.9"}},
                  {{"10.0.0.1", "10.1.0.1", 10, 0}, {"10.1.0.1", "10.2.0.1", 10, 0}, {"10.2.0.1", "10.9.9.9", 10, 0}}},
        // Hop 2 drops a fifth of what it forwards to hop 3: hops 3 and 4 show it.
        LinksCase{"LossBeginsOnTheLinkIntoItsFirstHop",
                  "10.0.0.1",
                  {{"10.1.0.1"}, {"10.2.0.1"}, {"10.3.0.1", 20}, {"10.9.9.9", 20}},
                  {{"10.0.0.1", "10.1.0.1", 10, 0},
                   {"10.1.0.1", "10.2.0.1", 10, 0},
                   {"10.2.0.1", "10.3.0.1", 10, 2},
                   {"10.3.0.1", "10.9.9.9", 10, 0}}},
        // A router limiting its answers loses at its own hop only.
        LinksCase{"RouterThatLimitsItsAnswersGetsNoLoss",
                  "10.0.0.1",
                  {{"10.1.0.1"}, {"10.2.0.1", 70}, {"10.9.9.9"}},
                  {{"10.0.0.1", "10.1.0.1", 10, 0}, {"10.1.0.1", "10.2.0.1", 10, 0}, {"10.2.0.1", "10.9.9.9", 10, 0}}},
        // Silent TTLs fold into the link that spans them, and they lower
        // nothing: the loss after them begins on that link.
        LinksCase{"SilentHopsFoldIntoOneLink",
                  "10.0.0.1",
                  {{"10.1.0.1"}, {"???", 100}, {"???", 100}, {"10.9.9.9", 30}},
                  {{"10.0.0.1", "10.1.0.1", 10, 0}, {"10.1.0.1", "10.9.9.9", 10, 3}}},
        LinksCase{"SilentFirstHopsFoldIntoTheFirstLink",
                  "10.0.0.1",
                  {{"???", 100}, {"10.2.0.1"}, {"10.9.9.9"}},
                  {{"10.0.0.1", "10.2.0.1", 10, 0}, {"10.2.0.1", "10.9.9.9", 10, 0}}},
        // Not reached: the last link ends at the last hop that answered,
        // whose own loss is its onward loss.
        LinksCase{"UnreachedDestinationEndsAtTheLastAnsweringHop",
                  "10.0.0.1",
                  {{"10.1.0.1"}, {"10.2.0.1", 40}, {"???", 100}, {"???", 100}},
                  {{"10.0.0.1", "10.1.0.1", 10, 0}, {"10.1.0.1", "10.2.0.1", 10, 4}}},
        // Loss from the first hop on begins on the link from the source.
        LinksCase{"LossOnTheFirstLink",
                  "10.0.0.1",
                  {{"10.1.0.1", 50}, {"10.9.9.9", 50}},
                  {{"10.0.0.1", "10.1.0.1", 10, 5}, {"10.1.0.1", "10.9.9.9", 10, 0}}},
        // A silent hop that lost less than every probe (which the daemon
        // never writes) dips the onward loss between two answering hops:
        // the link across it is credited with no negative share, and none
        // of the dip comes back as a rise after it.
        LinksCase{"DipAtASilentHopIsCreditedAsNothing",
                  "10.0.0.1",
                  {{"10.1.0.1", 30}, {"???", 10}, {"10.2.0.1", 30}, {"10.9.9.9", 30}},
                  {{"10.0.0.1", "10.1.0.1", 10, 3}, {"10.1.0.1", "10.2.0.1", 10, 0}, {"10.2.0.1", "10.9.9.9", 10, 0}}},
        // Probes are those sent at the link's far hop.
        LinksCase{"ProbesAreThoseSentAtTheFarHop",
                  "10.0.0.1",
                  {{"10.1.0.1", 0, 4}, {"10.9.9.9", 25, 8}},
                  {{"10.0.0.1", "10.1.0.1", 4, 0}, {"10.1.0.1", "10.9.9.9", 8, 2}}},
        // A router answering two TTLs is one point, not a link to itself.
        LinksCase{"RouterAnsweringTwoTtlsIsOnePoint",
                  "10.0.0.1",
                  {{"10.1.0.1"}, {"10.1.0.1"}, {"10.9.9.9", 10}},
                  {{"10.0.0.1", "10.1.0.1", 10, 0}, {"10.1.0.1", "10.9.9.9", 10, 1}}},
        // Without a source of its own a node starts its links at its name:
        // every such node's source would read 0.0.0.0.
        LinksCase{"UnspecifiedSourceStartsAtTheNode",
                  "0.0.0.0",
                  {{"10.1.0.1"}, {"10.9.9.9"}},
                  {{"edge-1", "10.1.0.1", 10, 0}, {"10.1.0.1", "10.9.9.9", 10, 0}}},
        LinksCase{"UnspecifiedIpv6SourceStartsAtTheNode", "::", {{"2001:db8::1"}}, {{"edge-1", "2001:db8::1", 10, 0}}},
        // A line read back from a file may carry any count.
        LinksCase{"NegativeSntCountsNoProbe",
                  "10.0.0.1",
                  {{"10.1.0.1", 0, -5}, {"10.9.9.9", 50, 10}},
                  {{"10.0.0.1", "10.1.0.1", 0, 0}, {"10.1.0.1", "10.9.9.9", 10, 5}}},
        LinksCase{"NothingAnsweredNoLinks", "10.0.0.1", {{"???", 100}, {"???", 100}}, {}},
        LinksCase{"NoHopsNoLinks", "10.0.0.1", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
