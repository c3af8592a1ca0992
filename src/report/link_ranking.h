// The links of many paths and many nodes, ranked by the loss that begins on
// them (run/report_links.h): every selected report credits each link it
// crosses with its probes and lost probes, summed over reports, paths and
// nodes as the fleet rule HopvaneLinkLoss sums the daemons' counters. A
// link's loss is its lost probes over its probes; it ranks "with loss" only
// when it was crossed by at least kMinLinkProbes probes and at least
// kMinLossyPaths paths lost probes on it, so that one path's stray lost
// probe names no link.
//
// Single-threaded; nothing here does I/O.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "report/path_history.h"
#include "report/report_line.h"

// The rule's floor of probes (100 in its ten minutes) and paths.
constexpr double kMinLinkProbes = 100;
constexpr size_t kMinLossyPaths = 2;

struct LinkSummary {
  std::string from;
  std::string to;
  double probes = 0;
  double lostProbes = 0;
  size_t paths = 0;          // paths that crossed it in some report
  size_t pathsWithLoss = 0;  // paths that lost probes on it in some report
  size_t nodes = 0;          // nodes (NodeName) of the paths that crossed it
  size_t nodesWithLoss = 0;
  // The first and the last report that lost probes on it; 0: none.
  WallSeconds firstLoss = 0;
  WallSeconds lastLoss = 0;
  // Where the paths' reports put it, 0 for a link from the source: for the
  // picture's columns, the least seen.
  size_t depth = 0;

  double LossPercent() const { return probes > 0 ? 100.0 * lostProbes / probes : 0; }
  // Enough probes and paths for its loss to be the link's.
  bool RankedWithLoss() const { return lostProbes > 0 && probes >= kMinLinkProbes && pathsWithLoss >= kMinLossyPaths; }
};

class LinkCollector {
 public:
  // Credits the links of one selected report.
  void Add(const DecodedReport& decoded);

  // Every link: those ranked with loss first, by loss; then the rest by
  // loss, then by the paths that cross them; ties by from and to.
  std::vector<LinkSummary> Ranked() const;

 private:
  struct Tally {
    LinkSummary summary;
    std::set<size_t> paths, pathsWithLoss;
    std::set<std::string> nodes, nodesWithLoss;
  };
  std::map<std::pair<std::string, std::string>, Tally> links_;
  std::map<report_model::PathKey, size_t> pathIds_;
};
