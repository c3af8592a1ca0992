/*
 * Sums probes and losses per link over many reports, then ranks the links. Add gives the report's
 * path a number, splits the report into link crossings and adds each to the tally under its (from,
 * to) pair. Ranked turns the tallies' sets into counts and sorts copies, so the tallies stay as
 * they were.
 */
#include "report/link_ranking.h"

#include <algorithm>

#include "run/report_links.h"

void LinkCollector::Add(const DecodedReport& decoded) {
  const MtrResult& report = decoded.report;
  const report_model::PathKey key{report.NodeName,    report.TargetNode, report.Operator, report.SrcAddress,
                                  report.DestAddress, report.Protocol,   report.Port};
  // A new path gets the number of paths known so far as its id (0, 1, 2, ...); a known one keeps
  // its own, since try_emplace leaves an existing entry alone.
  const size_t pathId = pathIds_.try_emplace(key, pathIds_.size()).first->second;
  const std::vector<LinkCrossing> crossings = ReportLinks(report);
  for (size_t depth = 0; depth < crossings.size(); ++depth) {
    const LinkCrossing& crossing = crossings[depth];
    auto [at, added] = links_.try_emplace({crossing.from, crossing.to});
    Tally& tally = at->second;
    LinkSummary& link = tally.summary;
    if (added) {
      link.from = crossing.from;
      link.to = crossing.to;
      link.depth = depth;
    }
    link.depth = std::min(link.depth, depth);
    link.probes += static_cast<double>(crossing.probes);
    link.lostProbes += crossing.lostProbes;
    tally.paths.insert(pathId);
    tally.nodes.insert(report.NodeName);
    if (crossing.lostProbes > 0) {
      tally.pathsWithLoss.insert(pathId);
      tally.nodesWithLoss.insert(report.NodeName);
      // 0 means no loss yet, so it must not enter the min: losses at 500 and then 300 give 500,
      // then 300.
      link.firstLoss = link.firstLoss == 0 ? decoded.time : std::min(link.firstLoss, decoded.time);
      link.lastLoss = std::max(link.lastLoss, decoded.time);
    }
  }
}

std::vector<LinkSummary> LinkCollector::Ranked() const {
  std::vector<LinkSummary> ranked;
  ranked.reserve(links_.size());
  for (const auto& [key, tally] : links_) {
    LinkSummary link = tally.summary;
    link.paths = tally.paths.size();
    // Has to be set before the sort, as RankedWithLoss reads it.
    link.pathsWithLoss = tally.pathsWithLoss.size();
    link.nodes = tally.nodes.size();
    link.nodesWithLoss = tally.nodesWithLoss.size();
    ranked.push_back(std::move(link));
  }
  // Stable over the map's order: ties stay by from and to.
  std::stable_sort(ranked.begin(), ranked.end(), [](const LinkSummary& a, const LinkSummary& b) {
    if (a.RankedWithLoss() != b.RankedWithLoss()) return a.RankedWithLoss();
    if (a.LossPercent() != b.LossPercent()) return a.LossPercent() > b.LossPercent();
    return a.paths > b.paths;
  });
  return ranked;
}
