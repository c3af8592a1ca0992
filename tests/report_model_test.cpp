// hopvane-report's reading and aggregation: which lines are reports, which
// reports a selection takes, the path changes found, the overview's loss
// and RTT over a window, worst-first order, and columns that never
// outnumber the pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "report/chart_columns.h"
#include "report/path_history.h"
#include "report/report_line.h"
#include "report/report_time.h"
#include "run/result_line.h"

namespace {

// Checks the reading side of the report tool from text line to chart column. The helpers build
// reports in memory, turn them into lines with the daemon's own marshaller, decode those lines and
// feed them to a collector, so the tests of histories, summaries and columns also run through
// writing and reading. Reports that agree in target, destination, protocol and port end up in one
// path, and Finish() hands the paths over for Summarize, FrameOf and AggregateColumns. Tables of
// cases drive the parameterised tests, and each case's name becomes part of its test's name. The
// tests share only constants, so they can run in any order.
constexpr char kDest[] = "198.51.100.7";

// One hop: a host ("???" for none), its loss and its average RTT in ms.
struct ModelHopSpec {
  // The field order is part of the tests' notation, since specs are written as positional braces:
  // {kDest, 30, 2} is 30 % loss at 2 ms, and {"r1"} alone is a lossless hop at 1 ms.
  std::string host;
  float loss = 0;
  double avgMs = 1;
  // Ten probes unless a case says otherwise, so 50 % loss leaves five answers; the expected RTTs
  // of the summary cases depend on this. Signed, because cases also pass a negative count and ones
  // near INT64_MAX.
  int64_t snt = 10;
};

// Node, operator and source address are the same in all reports made here, so only the target and
// the destination tell paths apart. Protocol and port keep their defaults; tests about them set
// both on the returned report.
MtrResult MakeReport(const std::string& timestamp, const std::vector<ModelHopSpec>& hops,
                     const std::string& targetNode = "far", const std::string& dest = kDest) {
  MtrResult report;
  report.NodeName = "near";
  report.TargetNode = targetNode;
  report.Operator = "lab";
  report.Timestamp = timestamp;
  report.SrcAddress = "192.0.2.1";
  report.DestAddress = dest;
  int64_t ttl = 0;
  for (const ModelHopSpec& spec : hops) {
    IcmpHop hop;
    // TTLs count from 1 in list order, so the hop at index 1 is TTL 2. Tests that need gaps or
    // another order rearrange Hops afterwards.
    hop.TTL = ++ttl;
    hop.Host = hop.Address = spec.host;
    hop.Snt = spec.snt;
    hop.Loss = spec.loss;
    hop.Success = spec.host != "???";
    if (hop.Success) {
      // Milliseconds to nanoseconds: 0.5 becomes 500000 and 2 becomes 2000000.
      hop.AvgTime = static_cast<Nanos>(spec.avgMs * 1e6);
      // Best is half the average and worst is twice it, so a test can tell which of the three
      // figures a result came from: an average of 3 ms has a worst of 6 ms.
      hop.BestTime = hop.AvgTime / 2;
      hop.WrstTime = hop.AvgTime * 2;
      hop.LastTime = hop.AvgTime;
    }
    report.Hops.push_back(hop);
  }
  return report;
}

// Also runs during static initialization, for kGoodLine, when no test is active. It takes the
// value straight away, so the report passed in must be one that can be marshalled.
std::string Line(const MtrResult& report) { return MarshalMtrResult(report).value(); }

// Writes the report as a line and reads it back. A fatal assertion can't be used in a function
// that returns a value, so a refused line is recorded as a failure and an empty report is returned
// for the test to carry on with.
DecodedReport Decode(const MtrResult& report) {
  auto decoded = DecodeReportLine(Line(report));
  EXPECT_TRUE(decoded.ok()) << decoded.error().message();
  return decoded.ok() ? decoded.value() : DecodedReport{};
}

// Adds the reports in the order given, which need not be time order, and returns the finished
// paths. The default selection has no targets and no time bounds, so it takes all of them.
std::vector<PathHistory> Collect(const std::vector<MtrResult>& reports, ReportSelection selection = {}) {
  ReportCollector collector(std::move(selection));
  for (const MtrResult& report : reports) collector.Add(Decode(report));
  return collector.Finish();
}

// ---- lines that are reports, and lines that are not ----

TEST(ReportLineTest, ReadsBackWhatTheDaemonWrote) {
  MtrResult report = MakeReport("2026-12-15 09:00:05", {{"192.0.2.254", 0, 0.5}, {"???", 100}, {kDest, 30, 2}});
  // Holds characters that put the escaping to work: a tab must be escaped inside a JSON string,
  // "&", "<" and ">" may be, and the last two bytes are one UTF-8 letter. The text has to come
  // back unchanged.
  report.Operator = "Transit & <Peering>\t\xc3\xa9";
  auto decoded = DecodeReportLine(Line(report));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  const MtrResult& back = decoded.value().report;
  EXPECT_EQ(back.Operator, report.Operator);
  EXPECT_EQ(back.Timestamp, report.Timestamp);
  EXPECT_EQ(back.DestAddress, kDest);
  ASSERT_EQ(back.Hops.size(), 3u);
  EXPECT_EQ(back.Hops[1].Host, "???");
  EXPECT_FALSE(back.Hops[1].Success);
  // The spec's 2 ms, in nanoseconds.
  EXPECT_EQ(back.Hops[2].AvgTime, 2000000);
  EXPECT_EQ(back.Hops[2].Loss, 30);
  // The decoder parses the timestamp once and hands over the number beside the text; both must
  // name the same second.
  EXPECT_EQ(decoded.value().time, *ParseWallTime("2026-12-15 09:00:05"));
}

TEST(ReportLineTest, ReportWithoutHopsOrEmptyTextsIsStillAReport) {
  // NodeName, TargetNode and the other texts are absent here, which reads as empty, while a text
  // member of the wrong type is refused. The destination needn't be a valid address at this stage.
  auto decoded = DecodeReportLine(R"({"Timestamp":"2026-12-15 09:00:00","DestAddress":"x","Hops":[]})");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_TRUE(decoded.value().report.Hops.empty());
  EXPECT_EQ(decoded.value().report.NodeName, "");
}

TEST(ReportLineTest, UnknownMembersAreIgnored) {
  // The unknown "Extra" member holds its own "Hops" and "Timestamp", both of the wrong type. Only
  // members at the top level may count, or the line would be refused.
  auto decoded = DecodeReportLine(
      R"({"Extra":{"Hops":5,"Timestamp":[1]},"Timestamp":"2026-12-15 09:00:00","Hops":[{"Success":true,"Address":"a","Host":"a","N":0,"TTL":1,"Snt":3,"LastTime":1,"AvgTime":1,"BestTime":1,"WrstTime":1,"Loss":0,"More":[{"x":1}]}],"Tail":null})");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  ASSERT_EQ(decoded.value().report.Hops.size(), 1u);
  EXPECT_EQ(decoded.value().report.Hops[0].Host, "a");
}

// The probes' protocol and port come back as the daemon wrote them; a line
// without them is an icmp report.
TEST(ReportLineTest, ReadsBackProtocolAndPort) {
  struct Case {
    ProbeProtocol protocol;
    int64_t port;
  };
  // Covers icmp, which has port 0, and tcp up to 65535, the highest port there is.
  for (const Case& c : {Case{ProbeProtocol::kIcmp, 0}, Case{ProbeProtocol::kTcp, 443}, Case{ProbeProtocol::kUdp, 53},
                        Case{ProbeProtocol::kTcp, 65535}}) {
    MtrResult report = MakeReport("2026-12-15 09:00:05", {{kDest}});
    report.Protocol = c.protocol;
    report.Port = c.port;
    const MtrResult back = Decode(report).report;
    EXPECT_EQ(back.Protocol, c.protocol) << Line(report);
    EXPECT_EQ(back.Port, c.port) << Line(report);
  }
  // Not what the daemon writes, but plain enough to take: a tcp report
  // without its port probed the default one.
  auto decoded = DecodeReportLine(R"({"Timestamp":"2026-12-15 09:00:00","Protocol":"tcp","Hops":[]})");
  // Only tcp without a port is checked here. An explicit port of 0 is a different matter and is
  // refused, see PortZero below.
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded.value().report.Port, 443);
}

// The name must be unique within the suite and made of letters and digits, as it ends up in the
// test's name. The reason is compared with the whole error message, so a reworded message needs
// its cases changed too.
struct BadLineCase {
  const char* name;
  std::string line;
  std::string reason;
};

class ReportLineBadTest : public ::testing::TestWithParam<BadLineCase> {};

TEST_P(ReportLineBadTest, IsRefusedWithItsReason) {
  auto decoded = DecodeReportLine(GetParam().line);
  // Has to be fatal: the next line asks for the error, which only a refused line has.
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().message(), GetParam().reason);
}

// A complete line with two hops. Cut in half it ends inside the JSON, and written twice in a row
// it is two values where one is expected.
const std::string kGoodLine = Line(MakeReport("2026-12-15 09:00:00", {{"192.0.2.254"}, {kDest}}));
// A hop's members except Loss, so that a case can leave it out, give a good value or give a bad
// one.
const std::string kHop =
    R"("Success":true,"Address":"a","Host":"a","N":0,"TTL":1,"Snt":3,"LastTime":1,"AvgTime":1,"BestTime":1,"WrstTime":1)";

// Puts the members into a line that is otherwise acceptable, so a refusal can only be due to the
// hop.
std::string WithHop(const std::string& hopMembers) {
  return R"({"Timestamp":"2026-12-15 09:00:00","Hops":[{)" + hopMembers + "}]}";
}

// Apart from the lines that aren't reports at all, a case breaks one thing, which fixes the reason
// to expect. The object with "level" and "msg" lacks Timestamp and Hops alike and must be refused
// for the Timestamp, so that check comes first. An absent Protocol means icmp, but an empty one is
// an error, and an icmp report may not carry a port. 65536 is one past the port range, and 44.3 is
// no whole number. Hops are numbered from 1 in the reason: "bad hop 2" follows a complete first
// hop.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReportLineBadTest,
    ::testing::Values(
        BadLineCase{"Garbage", "hello world", "not JSON"}, BadLineCase{"Empty", "", "not JSON"},
        BadLineCase{"CutShort", kGoodLine.substr(0, kGoodLine.size() / 2), "not JSON"},
        BadLineCase{"TwoReportsGlued", kGoodLine + kGoodLine, "not JSON"},
        BadLineCase{"JsonArray", "[1,2,3]", "not a JSON object"}, BadLineCase{"JsonNumber", "42", "not a JSON object"},
        BadLineCase{"OtherJsonObject", R"({"level":"info","msg":"started"})", "no Timestamp"},
        BadLineCase{"TimestampNotText", R"({"Timestamp":20261215,"Hops":[]})", "bad Timestamp"},
        BadLineCase{"TimestampOtherForm", R"({"Timestamp":"2026/12/15 09:00:00","Hops":[]})", "bad Timestamp"},
        BadLineCase{"TimestampNoSuchDay", R"({"Timestamp":"2026-02-30 09:00:00","Hops":[]})", "bad Timestamp"},
        BadLineCase{"NoHops", R"({"Timestamp":"2026-12-15 09:00:00"})", "no Hops"},
        BadLineCase{"HopsNull", R"({"Timestamp":"2026-12-15 09:00:00","Hops":null})", "no Hops"},
        BadLineCase{"HopsObject", R"({"Timestamp":"2026-12-15 09:00:00","Hops":{}})", "no Hops"},
        BadLineCase{"NodeNameNumber", R"({"NodeName":7,"Timestamp":"2026-12-15 09:00:00","Hops":[]})", "bad NodeName"},
        BadLineCase{"DestAddressObject", R"({"DestAddress":{},"Timestamp":"2026-12-15 09:00:00","Hops":[]})",
                    "bad DestAddress"},
        BadLineCase{"ProtocolUnknown", R"({"Timestamp":"2026-12-15 09:00:00","Protocol":"sctp","Port":1,"Hops":[]})",
                    "bad Protocol"},
        BadLineCase{"ProtocolEmpty", R"({"Timestamp":"2026-12-15 09:00:00","Protocol":"","Hops":[]})", "bad Protocol"},
        BadLineCase{"ProtocolNumber", R"({"Timestamp":"2026-12-15 09:00:00","Protocol":6,"Hops":[]})", "bad Protocol"},
        BadLineCase{"PortText", R"({"Timestamp":"2026-12-15 09:00:00","Protocol":"tcp","Port":"443","Hops":[]})",
                    "bad Port"},
        BadLineCase{"PortZero", R"({"Timestamp":"2026-12-15 09:00:00","Protocol":"tcp","Port":0,"Hops":[]})",
                    "bad Port"},
        BadLineCase{"PortAboveRange", R"({"Timestamp":"2026-12-15 09:00:00","Protocol":"udp","Port":65536,"Hops":[]})",
                    "bad Port"},
        BadLineCase{"PortFraction", R"({"Timestamp":"2026-12-15 09:00:00","Protocol":"tcp","Port":44.3,"Hops":[]})",
                    "bad Port"},
        BadLineCase{"PortOnIcmpReport", R"({"Timestamp":"2026-12-15 09:00:00","Port":443,"Hops":[]})", "bad Port"},
        BadLineCase{"HopNotObject", R"({"Timestamp":"2026-12-15 09:00:00","Hops":[1]})", "bad hop 1"},
        BadLineCase{"HopWithoutLoss", WithHop(kHop), "bad hop 1"},
        BadLineCase{"HopLossAbove100", WithHop(kHop + R"(,"Loss":100.5)"), "bad hop 1"},
        BadLineCase{
            "HopTtlZero",
            WithHop(R"("TTL":0,"Host":"a","Snt":3,"LastTime":1,"AvgTime":1,"BestTime":1,"WrstTime":1,"Loss":0)"),
            "bad hop 1"},
        BadLineCase{
            "HopTimeAsText",
            WithHop(R"("TTL":1,"Host":"a","Snt":3,"LastTime":"1","AvgTime":1,"BestTime":1,"WrstTime":1,"Loss":0)"),
            "bad hop 1"},
        BadLineCase{
            "HopHostArray",
            WithHop(R"("TTL":1,"Host":["a"],"Snt":3,"LastTime":1,"AvgTime":1,"BestTime":1,"WrstTime":1,"Loss":0)"),
            "bad hop 1"},
        BadLineCase{"SecondHopBad",
                    R"({"Timestamp":"2026-12-15 09:00:00","Hops":[{)" + kHop + R"(,"Loss":0},{"TTL":2}]})",
                    "bad hop 2"}),
    [](const auto& info) { return info.param.name; });

// ---- timestamps ----

TEST(ReportTimeTest, RoundTripsAcrossMonthsLeapDaysAndYears) {
  // The dates sit where calendar arithmetic tends to slip: a leap day, both sides of a year's end,
  // a second before 1970, and March 2100, a year divisible by four that has no 29 February.
  for (const char* text : {"1970-01-01 00:00:00", "2024-02-29 23:59:59", "2026-12-31 23:59:59", "2027-01-01 00:00:00",
                           "1969-12-31 23:59:59", "2100-03-01 12:00:00"}) {
    auto seconds = ParseWallTime(text);
    ASSERT_TRUE(seconds) << text;
    EXPECT_EQ(FormatWallTime(*seconds), text);
  }
  // Parsed times are plain seconds, with no jump at the year's end. The tests below rely on it
  // when they add 60 * i to a start time and format the sum.
  EXPECT_EQ(*ParseWallTime("2027-01-01 00:00:00") - *ParseWallTime("2026-12-31 23:59:59"), 1);
  // Only the exact form is taken: no 29 February in a common year, no hour 24, no "T" between date
  // and time, nothing after the seconds.
  EXPECT_FALSE(ParseWallTime("2023-02-29 00:00:00"));
  EXPECT_FALSE(ParseWallTime("2026-12-15 24:00:00"));
  EXPECT_FALSE(ParseWallTime("2026-12-15T09:00:00"));
  EXPECT_FALSE(ParseWallTime("2026-12-15 09:00:00 "));
}

// ---- selection: window and targets ----

struct SelectionCase {
  const char* name;
  // An empty list takes all paths. An entry may match either the target node or the destination
  // address.
  std::vector<std::string> targets;
  const char* since;  // nullptr: open
  const char* until;
  // Out of the nine reports the test adds.
  size_t taken;
};

class ReportSelectionTest : public ::testing::TestWithParam<SelectionCase> {};

// Three paths (far-a, far-b and one without a target node) with one report
// at 09:00, 09:10 and 09:20 each.
TEST_P(ReportSelectionTest, TakesTheReportsInsideTheWindowForTheTargets) {
  const SelectionCase& c = GetParam();
  ReportSelection selection;
  selection.targets = c.targets;
  // A null bound leaves the member unset, which must mean open on that side; the Everything case
  // would not reach nine otherwise.
  if (c.since) selection.since = ParseWallTime(c.since);
  if (c.until) selection.until = ParseWallTime(c.until);
  ReportCollector collector(selection);
  for (const char* time : {"2026-12-15 09:00:00", "2026-12-15 09:10:00", "2026-12-15 09:20:00"}) {
    collector.Add(Decode(MakeReport(time, {{kDest}}, "far-a", kDest)));
    collector.Add(Decode(MakeReport(time, {{"203.0.113.9"}}, "far-b", "203.0.113.9")));
    // With no target node, this path can be picked only by its destination address.
    collector.Add(Decode(MakeReport(time, {{"2001:db8::9"}}, "", "2001:db8::9")));
  }
  // The count is kept while reports are added, so it can be read without calling Finish().
  EXPECT_EQ(collector.taken(), c.taken);
}

// The counts are instants times paths. Since 09:10 leaves two instants on three paths, so 6; far-b
// since 09:05 leaves two instants on one path, so 2. The window from 09:11:00 to 09:19:59 ends one
// second before the last reports and takes none.
INSTANTIATE_TEST_SUITE_P(
    Windows, ReportSelectionTest,
    ::testing::Values(SelectionCase{"Everything", {}, nullptr, nullptr, 9},
                      SelectionCase{"SinceIsInclusive", {}, "2026-12-15 09:10:00", nullptr, 6},
                      SelectionCase{"UntilIsInclusive", {}, nullptr, "2026-12-15 09:10:00", 6},
                      SelectionCase{"OneInstant", {}, "2026-12-15 09:10:00", "2026-12-15 09:10:00", 3},
                      SelectionCase{"WindowBetweenReports", {}, "2026-12-15 09:11:00", "2026-12-15 09:19:59", 0},
                      SelectionCase{"OneTargetNode", {"far-a"}, nullptr, nullptr, 3},
                      SelectionCase{"TargetByDestinationAddress", {"2001:db8::9"}, nullptr, nullptr, 3},
                      SelectionCase{"TwoTargets", {"far-a", "far-b"}, nullptr, nullptr, 6},
                      SelectionCase{"UnknownTarget", {"nowhere"}, nullptr, nullptr, 0},
                      SelectionCase{"TargetAndWindow", {"far-b"}, "2026-12-15 09:05:00", nullptr, 2}),
    [](const auto& info) { return info.param.name; });

// ---- path changes ----

struct ChangeCase {
  const char* name;
  std::vector<std::vector<std::string>> paths;  // hosts by TTL, one report each, a minute apart
  // One flag for each entry of paths, in the same order.
  std::vector<bool> changed;
};

class PathChangeTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(PathChangeTest, MarksTheReportsWhereAHostChanged) {
  const ChangeCase& c = GetParam();
  std::vector<MtrResult> reports;
  for (size_t i = 0; i < c.paths.size(); ++i) {
    std::vector<ModelHopSpec> hops;
    // A silent hop gets 100 % loss to match its missing host, as a real report would show it.
    for (const std::string& host : c.paths[i]) hops.push_back({host, host == "???" ? 100.0f : 0.0f});
    reports.push_back(
        MakeReport(FormatWallTime(*ParseWallTime("2026-12-15 09:00:00") + 60 * static_cast<int64_t>(i)), hops));
  }
  auto paths = Collect(reports);
  // All reports share target and destination, so they must form a single path; the index below
  // depends on that.
  ASSERT_EQ(paths.size(), 1u);
  std::vector<bool> changed;
  size_t count = 0;
  for (const ReportSample& sample : paths[0].samples) {
    changed.push_back(sample.changed);
    // Adds 1 for a flagged sample and 0 otherwise, to check that the path's own total agrees with
    // its flags.
    count += sample.changed;
  }
  EXPECT_EQ(changed, c.changed);
  EXPECT_EQ(paths[0].changes, count);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PathChangeTest,
    ::testing::Values(
        ChangeCase{
            "SteadyPath", {{"r1", "r2", kDest}, {"r1", "r2", kDest}, {"r1", "r2", kDest}}, {false, false, false}},
        ChangeCase{
            "RouterReplaced", {{"r1", "r2", kDest}, {"r1", "r9", kDest}, {"r1", "r9", kDest}}, {false, true, false}},
        ChangeCase{"SilentHopIsNoChange",
                   {{"r1", "r2", kDest}, {"r1", "???", kDest}, {"r1", "r2", kDest}},
                   {false, false, false}},
        ChangeCase{"ChangeAcrossASilentReport",
                   {{"r1", "r2", kDest}, {"r1", "???", kDest}, {"r1", "r9", kDest}},
                   {false, false, true}},
        ChangeCase{"DestinationOneHopCloser", {{"r1", "r2", "r3", kDest}, {"r1", "r2", kDest}}, {false, true}},
        ChangeCase{"ShorterThenLongerAgain",
                   {{"r1", "r2", "r3", kDest}, {"r1", "r2", kDest}, {"r1", "r2", "r3", kDest}},
                   {false, true, true}},
        ChangeCase{"UnreachedTailIsNoChange",
                   {{"r1", "r2", kDest}, {"r1", "r2", "???", "???", "???"}, {"r1", "r2", kDest}},
                   {false, false, false}},
        ChangeCase{"FlappingBetweenTwoRouters",
                   {{"r1", "a", kDest}, {"r1", "b", kDest}, {"r1", "a", kDest}},
                   {false, true, true}}),
    [](const auto& info) { return info.param.name; });

// One destination probed by icmp, by tcp at two ports and by udp: four
// paths, each with its own reports and its own changes.
TEST(PathHistoryTest, ProtocolAndPortMakeSeparatePaths) {
  // Only the second router varies, so it is the one place where a change can come from.
  auto probed = [](ProbeProtocol protocol, int64_t port, const std::string& time, const std::string& second) {
    MtrResult report = MakeReport(time, {{"r1"}, {second}, {kDest}});
    report.Protocol = protocol;
    report.Port = port;
    return report;
  };
  // The tcp path at port 443 sees r3 and then r2, one change. The icmp path sees r2 both times; if
  // the two were mixed, r3 would show up between its reports.
  auto paths = Collect({probed(ProbeProtocol::kIcmp, 0, "2026-12-15 09:00:00", "r2"),
                        probed(ProbeProtocol::kTcp, 443, "2026-12-15 09:00:00", "r3"),
                        probed(ProbeProtocol::kTcp, 80, "2026-12-15 09:00:00", "r2"),
                        probed(ProbeProtocol::kUdp, 443, "2026-12-15 09:00:00", "r2"),
                        probed(ProbeProtocol::kIcmp, 0, "2026-12-15 09:01:00", "r2"),
                        probed(ProbeProtocol::kTcp, 443, "2026-12-15 09:01:00", "r2")});
  ASSERT_EQ(paths.size(), 4u);
  // Finish() orders paths by how bad they are, not by when they were added, so they are looked up
  // by protocol and port. The pointers refer into paths, which must stay unmodified while they are
  // used.
  std::map<std::pair<ProbeProtocol, int64_t>, const PathHistory*> byFlow;
  for (const PathHistory& path : paths) byFlow[{path.key.Protocol, path.key.Port}] = &path;
  ASSERT_EQ(byFlow.size(), 4u);
  const PathHistory& icmp = *byFlow[{ProbeProtocol::kIcmp, 0}];
  const PathHistory& tcp = *byFlow[{ProbeProtocol::kTcp, 443}];
  EXPECT_EQ(icmp.samples.size(), 2u);
  EXPECT_EQ(icmp.changes, 0u) << "the tcp path's r3 is no change of the icmp path";
  EXPECT_EQ(tcp.samples.size(), 2u);
  EXPECT_EQ(tcp.changes, 1u);
  EXPECT_EQ(tcp.last.Protocol, ProbeProtocol::kTcp);
  // The extra parentheses are needed: the comma inside the braces would otherwise split the
  // macro's arguments.
  EXPECT_EQ((byFlow[{ProbeProtocol::kTcp, 80}]->samples.size()), 1u);
  EXPECT_EQ((byFlow[{ProbeProtocol::kUdp, 443}]->samples.size()), 1u);
}

TEST(PathHistoryTest, ReportsFromFilesInAnyOrderAreSortedByTime) {
  // A rotated file read after the current one: the older reports come last.
  auto paths = Collect({MakeReport("2026-12-15 09:02:00", {{"r1"}, {"r9"}, {kDest}}),
                        MakeReport("2026-12-15 09:00:00", {{"r1"}, {"r2"}, {kDest}}),
                        MakeReport("2026-12-15 09:01:00", {{"r1"}, {"r2"}, {kDest}})});
  ASSERT_EQ(paths.size(), 1u);
  ASSERT_EQ(paths[0].samples.size(), 3u);
  EXPECT_EQ(FormatWallTime(paths[0].samples.front().time), "2026-12-15 09:00:00");
  // The last report is the latest by time, although it was added first.
  EXPECT_EQ(paths[0].last.Timestamp, "2026-12-15 09:02:00");
  EXPECT_EQ(paths[0].last.Hops[1].Host, "r9");
  EXPECT_EQ(paths[0].changes, 1u);  // r2 -> r9, found in time order
  // The usual distance between two reports, in seconds.
  EXPECT_EQ(paths[0].step, 60);
}

// ---- loss and RTT over the window ----

struct SummaryCase {
  const char* name;
  std::vector<std::vector<ModelHopSpec>> reports;  // a minute apart
  double loss;
  double avgMs;  // < 0: no answer at all
  // Whether the latest report, not just some report in the window, has the destination among its
  // hops.
  bool lastReached;
  size_t lastHops;
};

class PathSummaryTest : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(PathSummaryTest, DestinationLossAndRttOverTheWindow) {
  const SummaryCase& c = GetParam();
  std::vector<MtrResult> reports;
  for (size_t i = 0; i < c.reports.size(); ++i) {
    reports.push_back(
        MakeReport(FormatWallTime(*ParseWallTime("2026-12-15 09:00:00") + 60 * static_cast<int64_t>(i)), c.reports[i]));
  }
  auto paths = Collect(reports);
  ASSERT_EQ(paths.size(), 1u);
  PathSummary summary = Summarize(paths[0]);
  EXPECT_EQ(summary.reports, c.reports.size());
  EXPECT_NEAR(summary.destLossPercent, c.loss, 1e-6);
  // A path that never got an answer must have no RTT at all rather than a zero, which would read
  // as a very fast one.
  if (c.avgMs < 0) {
    EXPECT_FALSE(summary.destAvgMs);
  } else {
    ASSERT_TRUE(summary.destAvgMs);
    EXPECT_NEAR(*summary.destAvgMs, c.avgMs, 1e-6);
  }
  EXPECT_EQ(summary.lastReached, c.lastReached);
  EXPECT_EQ(summary.lastHopCount, c.lastHops);
}

// Loss is averaged over the reports: 0 and 50 give 25, and 0 with an unreached report give 50. The
// RTT is weighted by answers, so in the unreached case only the first report's 2 ms counts. With
// the huge counts held at 2^32, the averages of 2 and 4 ms weigh the same, and the ten probes at 6
// ms shift the result of 3 by only about 3.5e-9, well inside the tolerance of 1e-6.
INSTANTIATE_TEST_SUITE_P(
    Windows, PathSummaryTest,
    ::testing::Values(
        SummaryCase{"Clean", {{{"r1"}, {kDest, 0, 2}}, {{"r1"}, {kDest, 0, 4}}}, 0, 3, true, 2},
        // 10 answers at 2 ms and 5 at 8 ms: weighted by answers, (20 + 40) / 15.
        SummaryCase{"LossWeightsTheRtt", {{{"r1"}, {kDest, 0, 2}}, {{"r1"}, {kDest, 50, 8}}}, 25, 4, true, 2},
        // The destination is not in the second report: 100 % for it, no RTT.
        SummaryCase{"UnreachedCountsAsFullLoss",
                    {{{"r1"}, {kDest, 0, 2}}, {{"r1"}, {"???", 100}, {"???", 100}}},
                    50,
                    2,
                    false,
                    3},
        SummaryCase{"NeverReached", {{{"r1"}, {"???", 100}}, {{"r1"}, {"???", 100}}}, 100, -1, false, 2},
        // Loss at an intermediate hop alone is not the destination's loss.
        SummaryCase{"LossBeforeTheDestinationOnly", {{{"r1", 60}, {kDest, 0, 1}}}, 0, 1, true, 2},
        // The destination written in another form still counts as reached.
        SummaryCase{"DestinationInIpv4MappedForm", {{{"r1"}, {"::ffff:198.51.100.7", 0, 5}}}, 0, 5, true, 2},
        // A line may claim any count; summing such counts overflowed. Past
        // 2^32 a count weighs no more, so the two huge ones weigh alike.
        SummaryCase{
            "SntNearInt64MaxIsBounded",
            {{{"r1"}, {kDest, 0, 2, INT64_MAX}}, {{"r1"}, {kDest, 0, 4, INT64_MAX - 1}}, {{"r1"}, {kDest, 0, 6, 10}}},
            0,
            3,
            true,
            2},
        // A negative ping_count leaves a negative Snt: no answers to weigh.
        SummaryCase{
            "NegativeSntWeighsNothing", {{{"r1"}, {kDest, 0, 2, -5}}, {{"r1"}, {kDest, 0, 4, 10}}}, 0, 4, true, 2}),
    [](const auto& info) { return info.param.name; });

// Loss ranks before RTT: "lossy" has 20 % at 1 ms and still comes ahead of "slow" with none at 9
// ms. Among paths with equal loss the slower one comes first. The reports are added in another
// order, so the result can't come from insertion.
TEST(PathHistoryTest, WorstPathsFirst) {
  auto paths = Collect({
      MakeReport("2026-12-15 09:00:00", {{"r1"}, {"10.0.0.1", 0, 1}}, "clean", "10.0.0.1"),
      MakeReport("2026-12-15 09:00:00", {{"r1"}, {"10.0.0.2", 0, 9}}, "slow", "10.0.0.2"),
      MakeReport("2026-12-15 09:00:00", {{"r1"}, {"10.0.0.3", 20, 1}}, "lossy", "10.0.0.3"),
      MakeReport("2026-12-15 09:00:00", {{"r1"}, {"???", 100}}, "unreached", "10.0.0.4"),
  });
  std::vector<std::string> order;
  for (const PathHistory& path : paths) order.push_back(path.key.TargetNode);
  EXPECT_EQ(order, (std::vector<std::string>{"unreached", "lossy", "slow", "clean"}));
}

// ---- columns: points to pixels ----

TEST(ChartColumnsTest, OneColumnPerReportWhileThereIsRoom) {
  std::vector<MtrResult> reports;
  for (int i = 0; i < 10; ++i) {
    reports.push_back(MakeReport(FormatWallTime(*ParseWallTime("2026-12-15 09:00:00") + 60 * i),
                                 {{"r1"}, {kDest, i == 3 ? 50.0f : 0.0f, 1}}));
  }
  auto paths = Collect(reports);
  const TimeFrame frame = FrameOf(paths);
  EXPECT_EQ(frame.end - frame.start, 600);  // nine gaps and one step past the last
  // The last argument is the most columns allowed. The frame holds ten steps of a minute, far
  // fewer than 300, so no reports need to share.
  ColumnGrid grid = AggregateColumns(paths[0], frame, 300);
  ASSERT_EQ(grid.columns.size(), 10u);
  // Neighbouring columns meet without a gap as long as no report is missing between them.
  EXPECT_EQ(grid.columns[2].end, grid.columns[3].start);
  EXPECT_EQ(grid.columns[3].destLossPercent, 50);
  // At() takes the column counted from 0 and the TTL counted from 1, so this is the destination in
  // the fourth report, the one with 50 % loss.
  EXPECT_EQ(grid.At(3, 2).lossPercent, 50);
  EXPECT_EQ(grid.At(3, 1).lossPercent, 0);
}

TEST(ChartColumnsTest, ManyReportsShareColumnsAndKeepTheirExtremes) {
  // 1000 reports a minute apart into at most 100 columns.
  std::vector<MtrResult> reports;
  for (int i = 0; i < 1000; ++i) {
    // A single lost report in the middle; its hop keeps the destination's name but has 100 % loss
    // and times of 0.
    const bool spike = i == 555;
    // The average cycles through 1, 2 and 3 ms. The first hop is r9 for reports 700 to 749 only,
    // which makes two changes fifty reports apart; with about ten reports to a column they can't
    // fall into the same one.
    reports.push_back(
        MakeReport(FormatWallTime(*ParseWallTime("2026-12-15 00:00:00") + 60 * i),
                   {{i >= 700 && i < 750 ? "r9" : "r1"}, {kDest, spike ? 100.0f : 0.0f, spike ? 0 : 1.0 + i % 3}}));
  }
  auto paths = Collect(reports);
  const TimeFrame frame = FrameOf(paths);
  ColumnGrid grid = AggregateColumns(paths[0], frame, 100);
  ASSERT_LE(grid.columns.size(), 100u);
  // The upper limit alone would also be met by a single column, so this asks for most of the room
  // to be used.
  ASSERT_GE(grid.columns.size(), 90u);
  size_t reportsSeen = 0, changedColumns = 0;
  double lossSum = 0, worst = 0, best = 1e9;
  for (size_t c = 0; c < grid.columns.size(); ++c) {
    const ChartColumn& column = grid.columns[c];
    reportsSeen += column.reports;
    // A column holds the mean over its reports; multiplied by their number it gives back the sum.
    // Ten reports with one lost show 10 %, and 10 x 10 is 100 again.
    lossSum += column.destLossPercent * static_cast<double>(column.reports);
    worst = std::max(worst, column.destWorstMs);
    best = std::min(best, column.destBestMs);
    changedColumns += column.changed;
    if (c > 0) {
      EXPECT_LE(grid.columns[c - 1].end, column.start);
    }
  }
  EXPECT_EQ(reportsSeen, 1000u);
  EXPECT_NEAR(lossSum, 100.0, 1e-6);  // the one lost report, not averaged away
  EXPECT_DOUBLE_EQ(worst, 6.0);       // largest worst: 2 x 3 ms
  // Also shows that the lost report's times of 0 are not taken for a best RTT.
  EXPECT_DOUBLE_EQ(best, 0.5);        // smallest best: 1 ms / 2
  EXPECT_EQ(changedColumns, 2u);      // r1 -> r9 and back
}

TEST(ChartColumnsTest, AGapInTheReportsStaysAGap) {
  // Reports every minute for ten minutes, nothing for an hour, then again.
  std::vector<MtrResult> reports;
  for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 70, 71, 72}) {
    reports.push_back(MakeReport(FormatWallTime(*ParseWallTime("2026-12-15 09:00:00") + 60 * i), {{kDest}}));
  }
  auto paths = Collect(reports);
  ColumnGrid grid = AggregateColumns(paths[0], FrameOf(paths), 300);
  // Thirteen reports give thirteen columns, with none standing for the empty hour.
  ASSERT_EQ(grid.columns.size(), 13u);
  // A column reaches one step past its report and no further: the report at 09:09 ends at 09:10,
  // and the next column starts with the report 70 minutes after the first.
  EXPECT_EQ(FormatWallTime(grid.columns[9].end), "2026-12-15 09:10:00");
  EXPECT_EQ(FormatWallTime(grid.columns[10].start), "2026-12-15 10:10:00");
}

// Reports dated far from the rest, by a wrong clock or an edited line: the
// frame keeps to the bulk of the reports, so they still get a column each,
// and a far report is drawn at the frame's edge, not dropped.
struct FarCase {
  const char* name;
  std::vector<std::string> extra;  // timestamps of further reports of the same path
  std::string frameStart;
  std::string frameEnd;
  // A lower limit only, since the far reports may take a column of their own.
  size_t minColumns;  // the hundred near reports a minute apart, in 300 columns
};

class FarTimestampTest : public ::testing::TestWithParam<FarCase> {};

TEST_P(FarTimestampTest, FrameKeepsToTheBulkOfTheReports) {
  const FarCase& c = GetParam();
  std::vector<MtrResult> reports;
  for (int i = 0; i < 100; ++i) {
    reports.push_back(MakeReport(FormatWallTime(*ParseWallTime("2026-12-15 09:00:00") + 60 * i), {{"r1"}, {kDest}}));
  }
  // Same hops and same destination as the near reports, so these join their path and differ only
  // in date.
  for (const std::string& timestamp : c.extra) reports.push_back(MakeReport(timestamp, {{"r1"}, {kDest}}));
  auto paths = Collect(reports);
  ASSERT_EQ(paths.size(), 1u);
  const TimeFrame frame = FrameOf(paths);
  // The near reports run from 09:00 to 10:39, and one step of a minute past the last gives 10:40.
  EXPECT_EQ(FormatWallTime(frame.start), c.frameStart);
  EXPECT_EQ(FormatWallTime(frame.end), c.frameEnd);
  ColumnGrid grid = AggregateColumns(paths[0], frame, 300);
  EXPECT_GE(grid.columns.size(), c.minColumns);
  size_t reportsSeen = 0;
  for (size_t col = 0; col < grid.columns.size(); ++col) {
    reportsSeen += grid.columns[col].reports;
    // Columns stay inside the frame even when a report in them lies outside it.
    EXPECT_GE(grid.columns[col].start, frame.start) << col;
    EXPECT_LE(grid.columns[col].end, frame.end) << col;
  }
  // The total includes the far reports, so none may be lost when the frame leaves their dates out.
  EXPECT_EQ(reportsSeen, reports.size());
}

// With a report a day earlier the frame spans 1540 minutes, or about 5.1 minutes for each of 300
// columns. The hundred near minutes then fill some 20 columns, and 15 leaves room for how the
// edges fall.
INSTANTIATE_TEST_SUITE_P(
    Dates, FarTimestampTest,
    ::testing::Values(
        FarCase{"YearZero", {"0000-01-01 00:00:00"}, "2026-12-15 09:00:00", "2026-12-15 10:40:00", 100},
        FarCase{"Year9999", {"9999-12-31 23:59:59"}, "2026-12-15 09:00:00", "2026-12-15 10:40:00", 100},
        FarCase{"BothEnds",
                {"0000-01-01 00:00:00", "9999-12-31 23:59:59"},
                "2026-12-15 09:00:00",
                "2026-12-15 10:40:00",
                100},
        FarCase{"ClockStartedIn1970",
                {"1970-01-01 00:00:01", "1970-01-01 00:01:01", "1970-01-01 00:02:01"},
                "2026-12-15 09:00:00",
                "2026-12-15 10:40:00",
                100},
        // A day away is no clock fault: the frame reaches it,
        // and the hundred share columns of some five minutes.
        FarCase{"ADayEarlierIsNear", {"2026-12-14 09:00:00"}, "2026-12-14 09:00:00", "2026-12-15 10:40:00", 15}),
    [](const auto& info) { return info.param.name; });

// Each TTL's onward loss beside its own, over the report's TTLs: a router
// limiting its answers, a silent hop, and a line whose hops come out of
// order or skip a TTL.
TEST(PathHistoryTest, CellsCarryTheOnwardLossOfTheirTtl) {
  MtrResult report =
      MakeReport("2026-12-15 09:00:00", {{"r1", 0}, {"r2", 60.000004f}, {"???", 100}, {"r4", 20}, {kDest, 20}});
  auto paths = Collect({report});
  ASSERT_EQ(paths.size(), 1u);
  std::vector<float> own, onward;
  // With a single report there is one cell for each TTL, in TTL order.
  for (const HopCell& cell : paths[0].cells) {
    own.push_back(cell.lossPercent);
    onward.push_back(cell.onwardLossPercent);
  }
  // Compared exactly, so a loss just above 60 has to survive being written as text and read back
  // without changing.
  EXPECT_EQ(own, (std::vector<float>{0, 60.000004f, 100, 20, 20}));
  // Each figure is the smallest loss at that TTL or any later one. TTL 3 loses 100 % itself, but
  // the destination behind it loses 20 %, so only 20 % can be lost on the way; r1 has no loss and
  // stays at 0.
  EXPECT_EQ(onward, (std::vector<float>{0, 20, 20, 20, 20}));

  // The same hops listed backwards and without TTL 3: placed by TTL, the
  // missing TTL counts as silent, and the onward loss is the same.
  std::vector<IcmpHop> backwards(report.Hops.rbegin(), report.Hops.rend());
  // Reversed, index 0 is TTL 5 and index 2 is TTL 3, the silent hop.
  backwards.erase(backwards.begin() + 2);
  report.Hops = backwards;
  paths = Collect({report});
  // Still five cells, because the highest TTL sets their number and not the four hops listed.
  ASSERT_EQ(paths[0].cells.size(), 5u);
  for (size_t ttl = 0; ttl < 5; ++ttl) {
    EXPECT_EQ(paths[0].cells[ttl].onwardLossPercent, onward[ttl]) << "TTL " << ttl + 1;
  }
}

TEST(ChartColumnsTest, AColumnAveragesOwnAndOnwardLossApart) {
  // One report where r2 limits its answers, one where the path loses from r2 on.
  auto paths = Collect({MakeReport("2026-12-15 09:00:00", {{"r1"}, {"r2", 60}, {kDest, 0}}),
                        MakeReport("2026-12-15 09:00:01", {{"r1"}, {"r2", 20}, {kDest, 20}})});
  // A limit of one column forces both reports to share it.
  ColumnGrid grid = AggregateColumns(paths[0], FrameOf(paths), 1);
  ASSERT_EQ(grid.columns.size(), 1u);
  // The mean of r2's own 60 and 20.
  EXPECT_EQ(grid.At(0, 2).lossPercent, 40);
  // In the first report the destination loses nothing, so r2's onward loss is 0; in the second it
  // is 20. The mean is 10.
  EXPECT_EQ(grid.At(0, 2).onwardLossPercent, 10);
  // Nothing comes after the last TTL, so its onward loss is its own loss.
  EXPECT_EQ(grid.At(0, 3).lossPercent, grid.At(0, 3).onwardLossPercent);
  EXPECT_EQ(grid.At(0, 1).onwardLossPercent, 0);
}

TEST(ChartColumnsTest, TheMostFrequentHostNamesAColumn) {
  std::vector<MtrResult> reports;
  // b answers three times, a twice, and one report is silent.
  const char* hosts[] = {"a", "b", "b", "???", "b", "a"};
  for (int i = 0; i < 6; ++i) {
    reports.push_back(MakeReport(FormatWallTime(*ParseWallTime("2026-12-15 09:00:00") + i), {{hosts[i]}, {kDest}}));
  }
  auto paths = Collect(reports);
  ColumnGrid grid = AggregateColumns(paths[0], FrameOf(paths), 1);
  ASSERT_EQ(grid.columns.size(), 1u);
  // A cell stores the host as an index into its path's list of names, so it can only be read
  // together with that path.
  EXPECT_EQ(paths[0].hosts[grid.At(0, 1).host], "b");
}

TEST(ChartColumnsTest, ATieGoesToTheHostSeenFirst) {
  std::vector<MtrResult> reports;
  // Each host appears twice. The expected c is the first in time but the last by name, so ordering
  // the names would give a different result.
  const char* hosts[] = {"c", "a", "b", "a", "b", "c"};
  for (int i = 0; i < 6; ++i) {
    reports.push_back(MakeReport(FormatWallTime(*ParseWallTime("2026-12-15 09:00:00") + i), {{hosts[i]}, {kDest}}));
  }
  auto paths = Collect(reports);
  ColumnGrid grid = AggregateColumns(paths[0], FrameOf(paths), 1);
  ASSERT_EQ(grid.columns.size(), 1u);
  EXPECT_EQ(paths[0].hosts[grid.At(0, 1).host], "c");
}

}  // namespace
