// The report program's reader of result lines, two ways on every input.
// The bytes as a line: nothing crashes; a refusal gives one of the reader's
// own reasons; an accepted report has a readable timestamp, hops in range
// and links whose counts are sane, and the daemon's writer turns it into a
// line that reads back to the same report. And a report made from the bytes (any texts, any
// integers, a Loss from 0 to 100, a real timestamp, any protocol and
// port the daemon probes by), written by the
// daemon's writer: the reader always accepts the line and gets back every
// text (with U+FFFD for each byte that was not UTF-8) and every number.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_utf8.h"
#include "report/report_line.h"
#include "report/report_time.h"
#include "run/report_links.h"
#include "run/result_line.h"

namespace {

// 0000-01-01 00:00:00 to 9999-12-31 23:59:59, the years a timestamp spells.
constexpr WallSeconds kFirstWallSecond = -62167219200;
constexpr WallSeconds kLastWallSecond = 253402300799;

bool IsReason(const std::string& reason) {
  static const std::regex kReasons(
      "not JSON|not a JSON object|no Timestamp|bad Timestamp|no Hops|"
      "bad (NodeName|TargetNode|Operator|SrcAddress|DestAddress|Protocol|Port)|bad hop [1-9][0-9]*");
  return std::regex_match(reason, kReasons);
}

// The first member in which two reports differ, or "" when none does.
std::string FirstDifference(const MtrResult& a, const MtrResult& b) {
  if (a.NodeName != b.NodeName) return "NodeName";
  if (a.TargetNode != b.TargetNode) return "TargetNode";
  if (a.Operator != b.Operator) return "Operator";
  if (a.Timestamp != b.Timestamp) return "Timestamp";
  if (a.SrcAddress != b.SrcAddress) return "SrcAddress";
  if (a.DestAddress != b.DestAddress) return "DestAddress";
  if (a.Protocol != b.Protocol) return "Protocol";
  if (a.Port != b.Port) return "Port";
  if (a.Hops.size() != b.Hops.size()) return "the number of hops";
  for (size_t i = 0; i < a.Hops.size(); ++i) {
    const IcmpHop& x = a.Hops[i];
    const IcmpHop& y = b.Hops[i];
    const std::string hop = "hop " + std::to_string(i + 1) + " ";
    if (x.Success != y.Success) return hop + "Success";
    if (x.Address != y.Address) return hop + "Address";
    if (x.Host != y.Host) return hop + "Host";
    if (x.TTL != y.TTL) return hop + "TTL";
    if (x.Snt != y.Snt) return hop + "Snt";
    if (x.LastTime != y.LastTime || x.AvgTime != y.AvgTime || x.BestTime != y.BestTime || x.WrstTime != y.WrstTime) {
      return hop + "times";
    }
    if (x.Loss != y.Loss) return hop + "Loss";
  }
  return "";
}

void CheckAnyLine(std::string_view line) {
  const Result<DecodedReport> decoded = DecodeReportLine(line);
  if (!decoded.ok()) {
    FuzzRequire(IsReason(decoded.error().message()), "a refused line gets one of the reader's reasons",
                [&] { return FuzzShow(decoded.error().message()); });
    return;
  }
  const MtrResult& report = decoded.value().report;
  FuzzRequire(ParseWallTime(report.Timestamp) == decoded.value().time, "an accepted report's time is its Timestamp's",
              [&] { return FuzzShow(report.Timestamp); });
  for (const IcmpHop& hop : report.Hops) {
    FuzzRequire(hop.TTL >= 1, "an accepted hop has a TTL of 1 or more", [&] { return FuzzShow(line); });
    FuzzRequire(hop.Loss >= 0 && hop.Loss <= 100, "an accepted hop's Loss is 0 to 100", [&] { return FuzzShow(line); });
    FuzzRequire(!hop.Address.empty() || hop.Host.empty(), "an accepted hop without Address has its Host's",
                [&] { return FuzzShow(line); });
  }

  // Its links, which the page ranks: counts that a sum over files keeps
  // sane, and never a link from a point to itself.
  for (const LinkCrossing& link : ReportLinks(report)) {
    FuzzRequire(link.probes >= 0, "a link's probes are never negative", [&] { return FuzzShow(line); });
    FuzzRequire(link.lostProbes >= 0 && link.lostProbes <= static_cast<double>(link.probes),
                "a link's lost probes are 0 to its probes", [&] { return FuzzShow(line); });
    FuzzRequire(link.from != link.to, "no link from a point to itself", [&] { return FuzzShow(line); });
  }

  const Result<std::string> rewritten = MarshalMtrResult(report);
  FuzzRequire(rewritten.ok(), "the writer takes every accepted report", [&] { return FuzzShow(line); });
  const Result<DecodedReport> again = DecodeReportLine(rewritten.value());
  FuzzRequire(again.ok(), "the rewritten line is accepted",
              [&] { return FuzzShow(rewritten.value()) + "\n" + (again.ok() ? "" : again.error().message()); });
  const std::string difference = FirstDifference(report, again.value().report);
  FuzzRequire(difference.empty(), "the rewritten line reads back to the same report",
              [&] { return difference + " differs in " + FuzzShow(rewritten.value()); });
}

void CheckWrittenReport(FuzzedDataProvider& input) {
  MtrResult report;
  report.NodeName = input.ConsumeRandomLengthString(64);
  report.TargetNode = input.ConsumeRandomLengthString(64);
  report.Operator = input.ConsumeRandomLengthString(64);
  report.SrcAddress = input.ConsumeRandomLengthString(64);
  report.DestAddress = input.ConsumeRandomLengthString(64);
  // As the daemon writes them: icmp without a port, tcp and udp with one.
  report.Protocol = input.PickValueInArray({ProbeProtocol::kIcmp, ProbeProtocol::kTcp, ProbeProtocol::kUdp});
  if (report.Protocol != ProbeProtocol::kIcmp) report.Port = input.ConsumeIntegralInRange<int64_t>(1, 65535);
  const WallSeconds time = input.ConsumeIntegralInRange(kFirstWallSecond, kLastWallSecond);
  report.Timestamp = FormatWallTime(time);
  const int hopCount = input.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < hopCount; ++i) {
    IcmpHop hop;
    hop.Success = input.ConsumeBool();
    hop.Address = input.ConsumeRandomLengthString(64);
    hop.Host = input.ConsumeRandomLengthString(64);
    hop.N = input.ConsumeIntegral<int64_t>();
    hop.TTL = input.ConsumeIntegralInRange<int64_t>(1, INT64_MAX);
    hop.Snt = input.ConsumeIntegral<int64_t>();
    hop.LastTime = input.ConsumeIntegral<int64_t>();
    hop.AvgTime = input.ConsumeIntegral<int64_t>();
    hop.BestTime = input.ConsumeIntegral<int64_t>();
    hop.WrstTime = input.ConsumeIntegral<int64_t>();
    hop.Loss = input.ConsumeFloatingPointInRange(0.0f, 100.0f);
    report.Hops.push_back(hop);
  }

  const Result<std::string> line = MarshalMtrResult(report);
  FuzzRequire(line.ok(), "the writer takes a report with a Loss of 0 to 100");
  const Result<DecodedReport> decoded = DecodeReportLine(line.value());
  FuzzRequire(decoded.ok(), "the reader accepts every line the writer makes",
              [&] { return FuzzShow(line.value()) + "\n" + (decoded.ok() ? "" : decoded.error().message()); });
  FuzzRequire(decoded.value().time == time, "the time reads back", [&] { return FuzzShow(report.Timestamp); });

  // What the reader should give back: the texts as the writer could carry
  // them, N (which it does not read) as 0, and a hop's Address its Host's
  // when the writer's was empty.
  MtrResult expected = report;
  for (std::string* text :
       {&expected.NodeName, &expected.TargetNode, &expected.Operator, &expected.SrcAddress, &expected.DestAddress}) {
    *text = WithReplacements(*text);
  }
  for (IcmpHop& hop : expected.Hops) {
    hop.Address = WithReplacements(hop.Address);
    hop.Host = WithReplacements(hop.Host);
    if (hop.Address.empty()) hop.Address = hop.Host;
  }
  const std::string difference = FirstDifference(expected, decoded.value().report);
  FuzzRequire(difference.empty(), "a written report reads back as it went in",
              [&] { return difference + " differs in " + FuzzShow(line.value()); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckAnyLine(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider input(data, size);
  CheckWrittenReport(input);
  return 0;
}
