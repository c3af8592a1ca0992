/*
 * Keeps probe and loss totals for each directed link, along with the number of paths whose latest
 * report crosses it. Callers merge a report's crossings first, so Replace and Remove can take each
 * entry as one path. Replace adds the new report and then lets Leave take off the old one; Remove
 * does only the latter. Ranked copies the links that remain into serving order.
 */
#include "metrics/link_tally.h"

#include <algorithm>

namespace hopvane::metrics {

// Links keep the order of their first crossing. Entries for one link add up: 10 probes with 1 lost
// and 5 with 0 lost become 15 with 1.
std::vector<LinkCrossing> MergedCrossings(std::vector<LinkCrossing> crossings) {
  std::vector<LinkCrossing> merged;
  merged.reserve(crossings.size());
  for (LinkCrossing& crossing : crossings) {
    auto same = std::find_if(merged.begin(), merged.end(), [&](const LinkCrossing& seen) {
      return seen.from == crossing.from && seen.to == crossing.to;
    });
    if (same == merged.end()) {
      merged.push_back(std::move(crossing));
      continue;
    }
    same->probes += crossing.probes;
    same->lostProbes += crossing.lostProbes;
  }
  return merged;
}

void LinkTally::Replace(const std::vector<LinkCrossing>* previous, const std::vector<LinkCrossing>& current) {
  // Join the new links first, so that a link on both reports never drops to
  // no path and loses its counters in between.
  for (const LinkCrossing& crossing : current) {
    Tally& tally = links_[{crossing.from, crossing.to}];
    tally.probes += static_cast<double>(crossing.probes);
    tally.lostProbes += crossing.lostProbes;
    ++tally.paths;
    if (crossing.lostProbes > 0) ++tally.pathsWithLoss;
  }
  if (previous) Leave(*previous);
}

void LinkTally::Remove(const std::vector<LinkCrossing>& previous) { Leave(previous); }

void LinkTally::Leave(const std::vector<LinkCrossing>& previous) {
  // Only the path counts go down; the probe totals are counters and must not fall while the link
  // lives. `previous` must be the list that was added before, or pathsWithLoss drifts.
  for (const LinkCrossing& crossing : previous) {
    auto it = links_.find({crossing.from, crossing.to});
    if (it == links_.end()) continue;
    Tally& tally = it->second;
    // The counts are unsigned, so going below 0 would wrap to a huge number.
    if (tally.paths > 0) --tally.paths;
    if (crossing.lostProbes > 0 && tally.pathsWithLoss > 0) --tally.pathsWithLoss;
    if (tally.paths == 0) links_.erase(it);
  }
}

std::vector<LinkFigures> LinkTally::Ranked() const {
  std::vector<LinkFigures> ranked;
  ranked.reserve(links_.size());
  for (const auto& [key, tally] : links_) {
    ranked.push_back({key, tally.probes, tally.lostProbes, tally.paths, tally.pathsWithLoss});
  }
  // Stable over the map's key order: ties stay by key.
  std::stable_sort(ranked.begin(), ranked.end(), [](const LinkFigures& a, const LinkFigures& b) {
    const bool aLoss = a.pathsWithLoss > 0, bLoss = b.pathsWithLoss > 0;
    if (aLoss != bLoss) return aLoss;
    return a.paths > b.paths;
  });
  return ranked;
}

}  // namespace hopvane::metrics
