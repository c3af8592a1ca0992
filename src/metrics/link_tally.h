// The links that a node's paths cross (run/report_links.h), with what each
// has been credited since it was first crossed: the counters that
// hopvane_link_probes_total and hopvane_link_lost_probes_total serve, and
// how many paths' latest reports cross it and lose on it.
//
// A link lives as long as some path's latest report crosses it; when the
// last such path leaves, or its next report goes another way, the link and
// its counters go (a link that comes back starts from 0, which Prometheus's
// rate() reads as a counter reset). Memory is bounded by the links of the
// latest reports.
//
// Not thread-safe: PathSeries calls it under its own lock.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "run/report_links.h"

namespace hopvane::metrics {

struct LinkKey {
  std::string from;
  std::string to;
  auto operator<=>(const LinkKey&) const = default;
};

// One link as a scrape serves it.
struct LinkFigures {
  LinkKey key;
  double probes = 0;           // counter
  double lostProbes = 0;       // counter
  uint64_t paths = 0;          // latest reports that cross it
  uint64_t pathsWithLoss = 0;  // of them, those credited lost probes on it
};

// A report's crossings with each link once: a path that loops crosses a
// link twice, and is still one path on it.
std::vector<LinkCrossing> MergedCrossings(std::vector<LinkCrossing> crossings);

class LinkTally {
 public:
  // A path's new report crosses `current`; its report before (if any)
  // crossed `previous`. Both as MergedCrossings gives them. Adds the new
  // crossings to the counters and moves the path from the old links to
  // the new ones.
  void Replace(const std::vector<LinkCrossing>* previous, const std::vector<LinkCrossing>& current);
  // A path whose latest report crossed `previous` left the list.
  void Remove(const std::vector<LinkCrossing>& previous);

  // Every link, those with loss on some path first, then those crossed by
  // more paths, then by key: the order in which the budget serves them.
  std::vector<LinkFigures> Ranked() const;
  size_t size() const { return links_.size(); }

 private:
  struct Tally {
    double probes = 0;
    double lostProbes = 0;
    uint64_t paths = 0;
    uint64_t pathsWithLoss = 0;
  };
  void Leave(const std::vector<LinkCrossing>& previous);

  std::map<LinkKey, Tally> links_;
};

}  // namespace hopvane::metrics
