// The aggregation model: reports grouped by path (node, target node,
// operator, source, destination, protocol and port), kept in time order in a compact form, the
// path changes found in them, and the figures the overview shows for each
// path over the chosen window.
//
// A path change: a report in which some TTL was answered by another host
// than the one last seen answering at that TTL. Unanswered TTLs ("???")
// change nothing, so a silent hop or a lost probe is no change; when a
// report reaches its destination at TTL h, hosts remembered above h are
// forgotten, so a path that gets shorter and later longer again counts
// both times.
//
// Single-threaded; nothing here does I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "report/report_line.h"
#include "report/report_time.h"
#include "run/types.h"

// Which reports the page is about. Empty `targets` takes every path; a
// path is taken when its TargetNode or its DestAddress equals one of them.
// The window bounds are inclusive.
struct ReportSelection {
  std::vector<std::string> targets;
  std::optional<WallSeconds> since;
  std::optional<WallSeconds> until;

  bool Takes(const DecodedReport& decoded) const;
};

// In a namespace of its own: the metrics have a path key of their own, and
// two global classes of one name in one program break the one-definition
// rule even when no file sees both.
namespace report_model {

struct PathKey {
  std::string NodeName;
  std::string TargetNode;
  std::string Operator;
  std::string SrcAddress;
  std::string DestAddress;
  // One destination probed by icmp and by tcp is two paths: routers may
  // send each flow its own way.
  ProbeProtocol Protocol = ProbeProtocol::kIcmp;
  int64_t Port = 0;  // 0 for icmp
  bool operator==(const PathKey&) const = default;
  auto operator<=>(const PathKey&) const = default;
};

}  // namespace report_model

// Host ids index PathHistory::hosts; id 0 is always "???" (no answer).
using HostId = uint32_t;
constexpr HostId kNoAnswer = 0;

// One TTL of one report.
struct HopCell {
  HostId host = kNoAnswer;
  float lossPercent = 100;
  float onwardLossPercent = 100;  // run/onward_loss.h, over the report's TTLs
};

// One report, reduced to what the pictures and the overview need.
struct ReportSample {
  WallSeconds time = 0;
  uint32_t firstCell = 0;  // its hops are cells[firstCell, firstCell + hopCount)
  uint32_t hopCount = 0;
  bool reached = false;  // some hop's Host is the DestAddress
  bool changed = false;  // a path change (see above)
  // The destination's hop; when not reached: loss 100 and no times.
  float destLossPercent = 100;
  double destBestMs = 0;
  double destAvgMs = 0;
  double destWorstMs = 0;
  int64_t destAnswered = 0;  // probes answered by the destination; Snt counted up to 2^32
};

struct PathHistory {
  report_model::PathKey key;
  std::vector<std::string> hosts{"???"};
  std::vector<HopCell> cells;
  std::vector<ReportSample> samples;  // in time order (equal times: in reading order)
  MtrResult last;                     // the latest report in full
  size_t changes = 0;
  // The usual time between two reports: the median gap, 60 s with fewer
  // than two reports of different times.
  WallSeconds step = 60;
};

// The overview's figures for one path over the window.
struct PathSummary {
  size_t reports = 0;
  std::string lastTimestamp;
  bool lastReached = false;
  size_t lastHopCount = 0;
  // Mean of the destination's loss per report; a report that did not reach
  // it counts as 100 %.
  double destLossPercent = 100;
  // Mean RTT of the destination, each report weighted by its answered
  // probes; nullopt when no probe was answered.
  std::optional<double> destAvgMs;
  size_t changes = 0;
};

PathSummary Summarize(const PathHistory& path);

// Orders paths worst first: the last report missed the destination, then
// higher loss, more path changes, higher RTT; then by key, so the order is
// stable.
bool WorseThan(const PathHistory& a, const PathSummary& sa, const PathHistory& b, const PathSummary& sb);

class ReportCollector {
 public:
  explicit ReportCollector(ReportSelection selection) : selection_(std::move(selection)) {}

  // Takes the report if the selection does; returns whether it did.
  bool Add(DecodedReport decoded);
  size_t taken() const { return taken_; }

  // The paths, each in time order with its changes found, worst first.
  // Leaves the collector empty.
  std::vector<PathHistory> Finish();

 private:
  ReportSelection selection_;
  std::vector<PathHistory> paths_;
  std::map<report_model::PathKey, size_t> pathIndex_;
  std::vector<std::unordered_map<std::string, HostId>> hostIndex_;  // per path
  std::vector<WallSeconds> latestTime_;                             // per path: time of `last`
  size_t taken_ = 0;
};
