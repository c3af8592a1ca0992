// The three pictures of one path, each an inline <svg> element drawn from
// the path's columns (chart_columns.h) on the page's shared time axis:
//   SmokeChart    the destination's latency: the best-to-worst band of
//                 each column, the average as a step line coloured by
//                 loss, columns without any answer shaded red
//   LossHeatMap   loss by TTL (rows) and time (columns): each cell in the
//                 colour of its onward loss (run/onward_loss.h), and
//                 hatched where the hop's own loss is above that, which is
//                 a router limiting or skipping its answers, not the path
//                 losing
//   PathTimeline  which host answered at each TTL over time, one colour
//                 per host, path changes marked by red lines
// Neighbouring cells of a row that look the same merge into one rectangle,
// and all rectangles of one colour make one <path> (its <title> names the
// loss class or the host), so a chart costs a few elements whatever the
// window and the number of reports.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "report/chart_columns.h"
#include "report/path_history.h"

// Chart geometry, in CSS pixels.
constexpr int kChartWidth = 760;
constexpr int kPlotLeft = 56;
constexpr int kPlotWidth = kChartWidth - kPlotLeft - 28;
// Columns at most 2 px wide: more would outnumber what can be seen.
constexpr size_t kMaxColumns = kPlotWidth / 2;

// Loss classes shared by the charts and the page's legend. Class 0 is no
// loss, the last one is 100 % (no answer at all).
constexpr int kLossClasses = 7;
int LossClass(double lossPercent);
// "0 %", "≤ 5 %", ... "100 %".
std::string_view LossClassLabel(int lossClass);
// The line colour (smoke chart) and the cell colour (heat map) of a class.
std::string_view LossLineColour(int lossClass);
std::string_view LossCellColour(int lossClass);

// The hatch of the heat map: a <pattern> in an <svg> of its own, which
// the page holds once before any chart (the charts refer to it by id).
std::string_view HatchPatternSvg();
// A legend's swatch of the hatch.
std::string_view HatchSwatchSvg();

// The colour of a host in the timeline; "???" is grey.
std::string_view HostColour(HostId host);

void AppendSmokeChart(std::string& out, const ColumnGrid& grid, const TimeFrame& frame);
void AppendLossHeatMap(std::string& out, const ColumnGrid& grid, const TimeFrame& frame);
void AppendPathTimeline(std::string& out, const PathHistory& path, const ColumnGrid& grid, const TimeFrame& frame);
