#include "report/chart_columns.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace {

void FillColumn(const PathHistory& path, size_t first, size_t last, size_t ttls, ChartColumn& column, GridCell* row) {
  double lossSum = 0, rttSum = 0;
  int64_t answered = 0;
  for (size_t i = first; i < last; ++i) {
    const ReportSample& sample = path.samples[i];
    column.changed = column.changed || sample.changed;
    lossSum += sample.destLossPercent;
    if (sample.reached && sample.destAnswered > 0) {
      if (!column.destAnswered || sample.destBestMs < column.destBestMs) column.destBestMs = sample.destBestMs;
      column.destWorstMs = std::max(column.destWorstMs, sample.destWorstMs);
      column.destAnswered = true;
      rttSum += sample.destAvgMs * static_cast<double>(sample.destAnswered);
      answered += sample.destAnswered;
    }
  }
  column.reports = last - first;
  column.destLossPercent = lossSum / static_cast<double>(column.reports);
  if (answered > 0) column.destAvgMs = rttSum / static_cast<double>(answered);

  // Counted in a map: a column may hold every report of the window (one
  // report per path, or a window wider than the chart), and a search per
  // vote through the hosts seen would be quadratic in them.
  struct Votes {
    size_t count = 0;
    size_t firstSeen = 0;  // ties go to the host seen first, whatever the map's order
  };
  std::unordered_map<HostId, Votes> votes;
  for (size_t ttl = 1; ttl <= ttls; ++ttl) {
    GridCell& cell = row[ttl - 1];
    double ttlLoss = 0, ttlOnwardLoss = 0;
    size_t seen = 0;
    votes.clear();
    for (size_t i = first; i < last; ++i) {
      const ReportSample& sample = path.samples[i];
      if (ttl > sample.hopCount) continue;
      const HopCell& hop = path.cells[sample.firstCell + ttl - 1];
      ttlLoss += hop.lossPercent;
      ttlOnwardLoss += hop.onwardLossPercent;
      ++seen;
      if (hop.host == kNoAnswer) continue;
      ++votes.try_emplace(hop.host, Votes{0, votes.size()}).first->second.count;
    }
    if (seen == 0) return;  // no report of the column goes this far
    cell.present = true;
    cell.lossPercent = static_cast<float>(ttlLoss / static_cast<double>(seen));
    // Equal in every report, the two sums are equal to the last bit: a cell
    // is only above its onward loss where some report was.
    cell.onwardLossPercent = static_cast<float>(ttlOnwardLoss / static_cast<double>(seen));
    const Votes* best = nullptr;
    for (const auto& [host, tally] : votes) {
      if (best == nullptr || tally.count > best->count ||
          (tally.count == best->count && tally.firstSeen < best->firstSeen)) {
        best = &tally;
        cell.host = host;
      }
    }
  }
}

// How far from the bulk of the reports a report may lie before it is drawn
// at the frame's edge instead of stretching the frame (see FrameOf).
constexpr WallSeconds kFarSpreads = 10;
constexpr WallSeconds kMinSpread = 86400;

}  // namespace

TimeFrame FrameOf(std::span<const PathHistory> paths) {
  std::vector<WallSeconds> times;
  for (const PathHistory& path : paths) {
    for (const ReportSample& sample : path.samples) times.push_back(sample.time);
  }
  TimeFrame frame;
  if (times.empty()) return frame;
  // The quartiles of all reports' times, which a few far ones cannot move.
  const auto quantile = [&](size_t index) {
    std::nth_element(times.begin(), times.begin() + static_cast<long>(index), times.end());
    return times[index];
  };
  const WallSeconds lowerQuartile = quantile(times.size() / 4);
  const WallSeconds upperQuartile = quantile(times.size() * 3 / 4);
  const WallSeconds spread = std::max(upperQuartile - lowerQuartile, kMinSpread);
  const WallSeconds nearFrom = lowerQuartile - kFarSpreads * spread;
  const WallSeconds nearTo = upperQuartile + kFarSpreads * spread;

  bool any = false;
  for (const PathHistory& path : paths) {
    const auto near = [&](const ReportSample& sample) { return sample.time >= nearFrom && sample.time <= nearTo; };
    const auto first = std::find_if(path.samples.begin(), path.samples.end(), near);
    if (first == path.samples.end()) continue;
    const auto last = std::find_if(path.samples.rbegin(), path.samples.rend(), near);
    const WallSeconds end = last->time + path.step;
    frame.start = any ? std::min(frame.start, first->time) : first->time;
    frame.end = any ? std::max(frame.end, end) : end;
    any = true;
  }
  if (frame.end <= frame.start) frame.end = frame.start + 1;
  return frame;
}

ColumnGrid AggregateColumns(const PathHistory& path, const TimeFrame& frame, size_t maxColumns) {
  ColumnGrid grid;
  for (const ReportSample& sample : path.samples) {
    grid.ttls = std::max<size_t>(grid.ttls, sample.hopCount);
  }
  grid.ttls = std::min(grid.ttls, kMaxChartTtls);
  // Columns at least this far apart never outnumber maxColumns.
  const double minSpan = static_cast<double>(frame.end - frame.start) / static_cast<double>(maxColumns);

  // Far reports are drawn at the frame's edge; clamping keeps the order.
  const auto timeOf = [&](size_t i) { return std::clamp(path.samples[i].time, frame.start, frame.end - 1); };

  std::vector<std::pair<size_t, size_t>> groups;  // sample ranges
  for (size_t i = 0; i < path.samples.size(); ++i) {
    const bool startsColumn = groups.empty() || static_cast<double>(timeOf(i) - timeOf(groups.back().first)) >= minSpan;
    if (startsColumn) {
      groups.emplace_back(i, i + 1);
    } else {
      groups.back().second = i + 1;
    }
  }

  const WallSeconds reach = std::max<WallSeconds>(path.step, static_cast<WallSeconds>(minSpan + 0.5));
  grid.columns.resize(groups.size());
  grid.cells.resize(groups.size() * grid.ttls);
  for (size_t c = 0; c < groups.size(); ++c) {
    ChartColumn& column = grid.columns[c];
    const auto [first, last] = groups[c];
    column.start = timeOf(first);
    column.end = timeOf(last - 1) + reach;
    if (c + 1 < groups.size()) column.end = std::min(column.end, timeOf(groups[c + 1].first));
    column.end = std::min(column.end, frame.end);
    if (column.end <= column.start) column.end = column.start + 1;
    FillColumn(path, first, last, grid.ttls, column, grid.cells.data() + c * grid.ttls);
  }
  return grid;
}
