// Reading one result line back into the report it was written from. The
// report program meets whatever a result file holds: rotated files cut in
// the middle of a line, other programs' JSON, garbage. A line is a report
// only if it has the shape our daemon writes; anything else is refused
// with a short reason, so the caller can skip and count it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "report/report_time.h"
#include "run/types.h"

struct DecodedReport {
  MtrResult report;
  WallSeconds time = 0;  // Timestamp as a number
};

// A report is a JSON object with
//   - "Timestamp": a text "YYYY-MM-DD HH:MM:SS" (ParseWallTime),
//   - "Hops": an array of objects, each with an integer "TTL" (1 or more),
//     a text "Host", a number "Loss" (0-100), an integer "Snt" and the
//     integer times "LastTime", "AvgTime", "BestTime", "WrstTime"
//     (nanoseconds); "Address" and "Success" where present must be a text
//     and a boolean,
//   - "NodeName", "TargetNode", "Operator", "SrcAddress", "DestAddress":
//     texts where present (the daemon leaves empty ones out),
//   - "Protocol": "tcp", "udp" or "icmp" where present, icmp where not (the
//     daemon writes it for tcp and udp runs only); "Port": an integer 1 to
//     65535 where present, never on an icmp report; a tcp or udp report
//     without one takes the protocol's default (DefaultProbePort).
// Members of other names are ignored. Errors name the first fault found:
// "not JSON", "not a JSON object", "no Timestamp", "bad Timestamp",
// "no Hops", "bad NodeName" (and the other texts), "bad Protocol",
// "bad Port", "bad hop N" (1-based).
Result<DecodedReport> DecodeReportLine(std::string_view line);
