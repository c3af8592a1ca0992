#include "report/chart_columns.h"

#include <algorithm>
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

  std::vector<std::pair<HostId, size_t>> votes;
  for (size_t ttl = 1; ttl <= ttls; ++ttl) {
    GridCell& cell = row[ttl - 1];
    double ttlLoss = 0;
    size_t seen = 0;
    votes.clear();
    for (size_t i = first; i < last; ++i) {
      const ReportSample& sample = path.samples[i];
      if (ttl > sample.hopCount) continue;
      const HopCell& hop = path.cells[sample.firstCell + ttl - 1];
      ttlLoss += hop.lossPercent;
      ++seen;
      if (hop.host == kNoAnswer) continue;
      auto vote = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == hop.host; });
      if (vote == votes.end()) {
        votes.emplace_back(hop.host, 1);
      } else {
        ++vote->second;
      }
    }
    if (seen == 0) return;  // no report of the column goes this far
    cell.present = true;
    cell.lossPercent = static_cast<float>(ttlLoss / static_cast<double>(seen));
    if (!votes.empty()) {
      cell.host = std::max_element(votes.begin(), votes.end(), [](const auto& a, const auto& b) {
                    return a.second < b.second;
                  })->first;
    }
  }
}

}  // namespace

TimeFrame FrameOf(const std::vector<PathHistory>& paths) {
  TimeFrame frame;
  bool any = false;
  for (const PathHistory& path : paths) {
    if (path.samples.empty()) continue;
    const WallSeconds first = path.samples.front().time;
    const WallSeconds end = path.samples.back().time + path.step;
    frame.start = any ? std::min(frame.start, first) : first;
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

  std::vector<std::pair<size_t, size_t>> groups;  // sample ranges
  for (size_t i = 0; i < path.samples.size(); ++i) {
    const bool startsColumn =
        groups.empty() || static_cast<double>(path.samples[i].time - path.samples[groups.back().first].time) >= minSpan;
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
    column.start = path.samples[first].time;
    column.end = path.samples[last - 1].time + reach;
    if (c + 1 < groups.size()) column.end = std::min(column.end, path.samples[groups[c + 1].first].time);
    column.end = std::min(column.end, frame.end);
    if (column.end <= column.start) column.end = column.start + 1;
    FillColumn(path, first, last, grid.ttls, column, grid.cells.data() + c * grid.ttls);
  }
  return grid;
}
