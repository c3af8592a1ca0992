// Points to pixels: a path's reports grouped into the columns its charts
// draw. With fewer reports than the chart has room for, each report is a
// column of its own, reaching to the next report; with more, neighbouring
// reports share a column, so no chart draws more columns than
// `maxColumns` however long the window is. A gap in the reports (a stopped
// daemon, a filtered hour) stays a gap: a column reaches at most one usual
// step (PathHistory::step) past its last report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "report/path_history.h"
#include "report/report_time.h"

// The time axis every chart of the page shares, so paths line up.
struct TimeFrame {
  WallSeconds start = 0;
  WallSeconds end = 1;  // > start
};

// From the earliest report to one step past the latest, leaving out far
// ones: a node whose clock was wrong (a board that starts in 1970 until
// NTP answers) or an edited line can date a report centuries away, and a
// frame stretched to it would squeeze all the others into one column. A
// report is far when it lies more than ten spreads (the span of the middle
// half of all reports' times, at least a day) before the lower quartile or
// after the upper one. Charts draw far reports at the frame's nearest edge.
TimeFrame FrameOf(std::span<const PathHistory> paths);

struct ChartColumn {
  WallSeconds start = 0;
  WallSeconds end = 0;
  size_t reports = 0;
  bool changed = false;  // one of its reports is a path change
  // The destination over the column's reports.
  double destLossPercent = 100;  // mean; a report that missed it counts 100
  bool destAnswered = false;     // the rest only when true
  double destBestMs = 0;         // smallest best
  double destAvgMs = 0;          // mean weighted by answered probes
  double destWorstMs = 0;        // largest worst
};

// One TTL in one column.
struct GridCell {
  bool present = false;         // some report of the column has this TTL
  float lossPercent = 0;        // mean over the reports that have it
  float onwardLossPercent = 0;  // likewise; at most lossPercent
  HostId host = kNoAnswer;      // the host that answered most often
};

struct ColumnGrid {
  std::vector<ChartColumn> columns;
  size_t ttls = 0;              // rows: TTL 1 .. ttls
  std::vector<GridCell> cells;  // column-major: cells[column * ttls + ttl - 1]

  const GridCell& At(size_t column, size_t ttl) const { return cells[column * ttls + ttl - 1]; }
};

// More TTLs than this are not drawn (the daemon probes at most 29 by
// default; a path that long is unreached, and its tail is all "???").
constexpr size_t kMaxChartTtls = 64;

// Samples outside `frame` (far ones, see FrameOf) count in its first or
// last column. REQUIRES: maxColumns >= 1.
ColumnGrid AggregateColumns(const PathHistory& path, const TimeFrame& frame, size_t maxColumns);
