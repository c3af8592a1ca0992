/*
 * Builds each chart as SVG text appended to the caller's string. A chart first writes its frame,
 * labels and time axis, then walks the column grid and gathers shapes as path data, in one string
 * per colour or class, and finally writes the strings that are not empty. SVG paints in document
 * order, so the order of these writes decides what covers what. Horizontal positions all come from
 * the same time mapping, which lines up charts drawn with the same frame. The two row charts share
 * a helper that merges equal neighbours.
 */
#include "report/svg_charts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "report/html_text.h"

namespace {

// Maps a time linearly onto the plot: the middle of the frame lands at 56 + 338 = 394. The frame
// must have a length above zero, since it is the divisor. Nothing is clamped, so a time outside
// the frame lands outside the plot.
int X(WallSeconds t, const TimeFrame& frame) {
  const double share = static_cast<double>(t - frame.start) / static_cast<double>(frame.end - frame.start);
  return kPlotLeft + static_cast<int>(std::lround(share * kPlotWidth));
}

// Column edges in pixels; at least one pixel wide.
std::pair<int, int> ColumnSpan(const ChartColumn& column, const TimeFrame& frame) {
  // Both edges are rounded from their times and not from a width, so a column that starts where
  // another ends shares its pixel edge and no gap opens. A column widened to one pixel can overlap
  // the next.
  const int left = X(column.start, frame);
  return {left, std::max(left + 1, X(column.end, frame))};
}

// Tick distance for about six ticks, on the wall clock's round numbers.
WallSeconds TickStep(WallSeconds span) {
  static constexpr WallSeconds kSteps[] = {1,     2,     5,      10,     15,      30,     60,    120,
                                           300,   600,   900,    1800,   3600,    7200,   10800, 21600,
                                           43200, 86400, 172800, 604800, 1209600, 2592000};
  // Takes the first step that fits: a day gives 8 at 10800 and 4 at 21600, so ticks are six hours
  // apart.
  for (WallSeconds step : kSteps) {
    if (span / step <= 6) return step;
  }
  // Spans of 210 days and more outgrow the list and are cut into about six parts, no longer at
  // round times.
  return span / 6 + 1;
}

// Tick marks and labels below a plot whose bottom edge is at `bottom`.
void AppendTimeAxis(std::string& out, const TimeFrame& frame, int top, int bottom) {
  const WallSeconds step = TickStep(frame.end - frame.start);
  // The first multiple of the step at or after the start: start 100 with step 60 gives 120.
  WallSeconds tick = frame.start % step == 0 ? frame.start : (frame.start / step + 1) * step;
  // Below zero, truncation already rounds up, so adding one would skip a tick: -100 with step 60
  // gives -60, not 0.
  if (frame.start < 0 && frame.start % step != 0) tick = frame.start / step * step;
  std::string grid, labels;
  for (; tick <= frame.end; tick += step) {
    const int x = X(tick, frame);
    AppendFormat(grid, "M%d %dV%d", x, top, bottom + 4);
    const std::string text = FormatWallTime(tick);
    // Cuts the label out of "YYYY-MM-DD HH:MM:SS": HH:MM:SS for steps under a minute, HH:MM under
    // a day, else MM-DD. The view points into `text` and may end before it does, hence the
    // explicit length when printing.
    std::string_view label = step < 60      ? std::string_view(text).substr(11)
                             : step < 86400 ? std::string_view(text).substr(11, 5)
                                            : std::string_view(text).substr(5, 5);
    AppendFormat(labels, "<text x=\"%d\" y=\"%d\" class=\"tx\">%.*s</text>", x, bottom + 15,
                 static_cast<int>(label.size()), label.data());
  }
  out += "<path class=\"grid\" d=\"" + grid + "\"/>" + labels;
}

// The smallest of 1, 2, 2.5, 5 times a power of ten that is at least `value`.
double NiceCeiling(double value) {
  // Also catches NaN. The result is a divisor in the smoke chart, so without any latency the scale
  // is 1.
  if (!(value > 0)) return 1;
  const double power = std::pow(10.0, std::floor(std::log10(value)));
  for (double mantissa : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    // The small tolerance keeps rounding in the power from pushing a value that is already round
    // to the next step. For 37 the power is 10, 25 is too small and 50 is returned.
    if (mantissa * power >= value * (1 - 1e-9)) return mantissa * power;
  }
  return 10 * power;
}

void AppendSvgStart(std::string& out, const char* chartClass, int height, const char* label) {
  AppendFormat(out,
               "<svg class=\"%s\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\" "
               "aria-label=\"%s\">",
               chartClass, kChartWidth, height, kChartWidth, height, label);
}

// One row of cells (heat map, timeline) drawn as runs of equal neighbours.
// `key` gives each present cell its look; `emit` draws a run.
template <typename Key, typename Emit>
void AppendRow(const ColumnGrid& grid, const TimeFrame& frame, size_t ttl, Key key, Emit emit) {
  // A run stays open while the cells that follow look the same; `emit` receives the finished runs
  // from left to right.
  bool open = false;
  int runKey = 0, runLeft = 0, runRight = 0;
  for (size_t c = 0; c < grid.columns.size(); ++c) {
    const GridCell& cell = grid.At(c, ttl);
    const auto [left, right] = ColumnSpan(grid.columns[c], frame);
    // An absent cell ends the run and draws nothing, so the plot's background shows there.
    if (!cell.present) {
      if (open) emit(runKey, runLeft, runRight);
      open = false;
      continue;
    }
    const int cellKey = key(cell);
    // Columns may touch or overlap, but a gap in time starts a new run, so that missing data is
    // not painted over.
    if (open && cellKey == runKey && left <= runRight) {
      runRight = std::max(runRight, right);
      continue;
    }
    if (open) emit(runKey, runLeft, runRight);
    open = true;
    runKey = cellKey;
    runLeft = left;
    runRight = right;
  }
  // The last run has no later cell to close it.
  if (open) emit(runKey, runLeft, runRight);
}

// A rectangle as a sub-path, so one <path> draws all cells of a colour.
void AppendRect(std::string& d, int left, int top, int width, int height) {
  // The height is drawn downwards from the top left corner, and "z" closes the left side.
  AppendFormat(d, "M%d %dh%dv%dh%dz", left, top, width, height, -width);
}

// TTL labels left of a grid chart: 1 and every fifth, or every one when
// the rows are tall enough to read.
void AppendTtlLabels(std::string& out, size_t ttls, int top, int rowHeight) {
  for (size_t ttl = 1; ttl <= ttls; ++ttl) {
    // At a row height of 6 the labels are 1, 5, 10 and so on.
    if (rowHeight < 10 && ttl != 1 && ttl % 5 != 0) continue;
    AppendFormat(out, "<text x=\"%d\" y=\"%d\" class=\"ty\">%zu</text>", kPlotLeft - 4,
                 top + static_cast<int>(ttl) * rowHeight - 1, ttl);
  }
}

// Rows shrink as TTLs grow, so an unreached path's 29 rows stay compact.
int RowHeight(size_t ttls, int comfortable) {
  // A comfortable height of 10 gives 10, 6 or 3 pixels, and 12 gives 12, 8 or 4; 29 rows at 10
  // thus take 174 pixels.
  if (ttls <= 16) return comfortable;
  if (ttls <= 32) return comfortable * 2 / 3;
  return comfortable / 3;
}

}  // namespace

// Upper limits belong to the lower class: 5 is class 1 and 5.1 is class 2. Only a full 100 reaches
// class 6, so 99.9 stays in 5. The label and colour tables are indexed by these numbers and must
// change with the limits.
int LossClass(double lossPercent) {
  if (lossPercent <= 0) return 0;
  if (lossPercent <= 5) return 1;
  if (lossPercent <= 10) return 2;
  if (lossPercent <= 25) return 3;
  if (lossPercent <= 50) return 4;
  if (lossPercent < 100) return 5;
  return 6;
}

std::string_view LossClassLabel(int lossClass) {
  static constexpr std::array<std::string_view, kLossClasses> kLabels = {
      "0 %", "\u2264 5 %", "\u2264 10 %", "\u2264 25 %", "\u2264 50 %", "< 100 %", "100 %"};
  // A class out of range takes the nearest end of the table.
  return kLabels[static_cast<size_t>(std::clamp(lossClass, 0, kLossClasses - 1))];
}

std::string_view LossLineColour(int lossClass) {
  // The last two classes share one red, so in the smoke chart only their titles tell them apart.
  static constexpr std::array<std::string_view, kLossClasses> kColours = {"#1a9641", "#2b83ba", "#7b3294", "#fdae61",
                                                                          "#f46d43", "#d7191c", "#d7191c"};
  return kColours[static_cast<size_t>(std::clamp(lossClass, 0, kLossClasses - 1))];
}

std::string_view LossCellColour(int lossClass) {
  static constexpr std::array<std::string_view, kLossClasses> kColours = {"#d9efd5", "#fff3b0", "#fed976", "#fd8d3c",
                                                                          "#f03b20", "#bd0026", "#67000d"};
  return kColours[static_cast<size_t>(std::clamp(lossClass, 0, kLossClasses - 1))];
}

// The id "hatch" is repeated in the swatch and in the heat map's fill; all three must agree.
std::string_view HatchPatternSvg() {
  return "<svg class=\"defs\" width=\"0\" height=\"0\" aria-hidden=\"true\"><defs>"
         "<pattern id=\"hatch\" width=\"5\" height=\"5\" patternUnits=\"userSpaceOnUse\" "
         "patternTransform=\"rotate(45)\"><path d=\"M0 0V5\" stroke=\"#555\" stroke-width=\"2\" "
         "stroke-opacity=\".7\"/></pattern></defs></svg>";
}

// The ground is the cell colour of class 0, so the swatch looks like a cell with loss of its own
// but none onward.
std::string_view HatchSwatchSvg() {
  return "<svg class=\"swatch\" width=\"10\" height=\"10\" aria-hidden=\"true\">"
         "<rect width=\"10\" height=\"10\" fill=\"#d9efd5\"/><rect width=\"10\" height=\"10\" "
         "fill=\"url(#hatch)\"/></svg>";
}

std::string_view HostColour(HostId host) {
  static constexpr std::array<std::string_view, 12> kColours = {"#4e79a7", "#f28e2b", "#59a14f", "#b07aa1",
                                                                "#76b7b2", "#edc948", "#9c755f", "#ff9da7",
                                                                "#e15759", "#86bcb6", "#8cd17d", "#499894"};
  // Has to come before the palette, which counts from host 1.
  if (host == kNoAnswer) return "#d9d9d9";
  // Twelve colours repeat: hosts 1 and 13 look alike and differ only by title.
  return kColours[(host - 1) % kColours.size()];
}

void AppendSmokeChart(std::string& out, const ColumnGrid& grid, const TimeFrame& frame) {
  // The 22 pixels below the plot hold the ticks and the time labels.
  constexpr int kTop = 8, kPlotHeight = 140, kHeight = kTop + kPlotHeight + 22;
  double worst = 0;
  for (const ChartColumn& column : grid.columns) {
    // Columns without an answer have no say in the scale.
    if (column.destAnswered) worst = std::max(worst, column.destWorstMs);
  }
  const double yMax = NiceCeiling(worst);
  const auto y = [&](double ms) {
    // SVG counts y downwards, so 0 ms is at 148 and the top of the scale at 8; with a scale of 50,
    // 25 ms is at 78. The minimum keeps a value from rising above the plot.
    return kTop + kPlotHeight - static_cast<int>(std::lround(std::min(ms, yMax) / yMax * kPlotHeight));
  };

  AppendSvgStart(out, "smoke", kHeight, "destination latency");
  AppendFormat(out, "<rect class=\"plot\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\"/>", kPlotLeft, kTop, kPlotWidth,
               kPlotHeight);
  std::string grid4;
  for (int k = 0; k <= 4; ++k) {
    // Five lines at quarters of the scale: for 50 they are 0, 12.5, 25, 37.5 and 50.
    const double ms = yMax * k / 4;
    const int at = y(ms);
    AppendFormat(grid4, "M%d %dH%d", kPlotLeft, at, kPlotLeft + kPlotWidth);
    AppendFormat(out, "<text x=\"%d\" y=\"%d\" class=\"ty\">%g</text>", kPlotLeft - 4, at + 3, ms);
  }
  out += "<path class=\"grid\" d=\"" + grid4 + "\"/>";
  AppendFormat(out, "<text x=\"4\" y=\"%d\" class=\"unit\">ms</text>", kTop + 10);
  AppendTimeAxis(out, frame, kTop, kTop + kPlotHeight);

  std::string band, miss;
  std::array<std::string, kLossClasses> lines;
  for (const ChartColumn& column : grid.columns) {
    const auto [left, right] = ColumnSpan(column, frame);
    // Shaded over the full height, and its latency fields are not read.
    if (!column.destAnswered) {
      AppendRect(miss, left, kTop, right - left, kPlotHeight);
      continue;
    }
    const int top = y(column.destWorstMs);
    // One pixel at least, so that the band stays visible when best and worst coincide.
    const int bottom = std::max(top + 1, y(column.destBestMs));
    AppendRect(band, left, top, right - left, bottom - top);
    // Each column starts with its own move, so its line is flat and not joined to the next, and
    // columns of one loss class can share a path wherever they lie.
    AppendFormat(lines[static_cast<size_t>(LossClass(column.destLossPercent))], "M%d %dH%d", left, y(column.destAvgMs),
                 right);
  }
  // Shading and band come before the averages, which would otherwise be covered.
  if (!miss.empty()) out += "<path class=\"miss\" d=\"" + miss + "\"><title>no answer</title></path>";
  if (!band.empty()) out += "<path class=\"band\" d=\"" + band + "\"><title>best to worst</title></path>";
  for (int lossClass = 0; lossClass < kLossClasses; ++lossClass) {
    const std::string& d = lines[static_cast<size_t>(lossClass)];
    if (d.empty()) continue;
    // Passing the view's data to %s works because the table holds string literals, which end in a
    // null; the same holds for the labels and the other colours.
    AppendFormat(out, "<path class=\"avg\" stroke=\"%s\" d=\"", LossLineColour(lossClass).data());
    out += d;
    AppendFormat(out, "\"><title>average, loss %s</title></path>", LossClassLabel(lossClass).data());
  }
  out += "</svg>";
}

void AppendLossHeatMap(std::string& out, const ColumnGrid& grid, const TimeFrame& frame) {
  constexpr int kTop = 4;
  const int rowHeight = RowHeight(grid.ttls, 10);
  const int bottom = kTop + static_cast<int>(grid.ttls) * rowHeight;
  AppendSvgStart(out, "lossmap", bottom + 22, "loss by TTL and time");
  AppendFormat(out, "<rect class=\"plot\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\"/>", kPlotLeft, kTop, kPlotWidth,
               bottom - kTop);
  AppendTtlLabels(out, grid.ttls, kTop, rowHeight);
  AppendFormat(out, "<text x=\"4\" y=\"%d\" class=\"unit\">TTL</text>", kTop + 10);
  AppendTimeAxis(out, frame, kTop, bottom);
  // Cells in the colour of the loss onward of their hop; over them, the
  // rest of the hop's own loss hatched, by how much it is.
  std::array<std::string, kLossClasses> cells, hatches;
  // Lies outside the classes, so cells without a hatch form runs of their own, which are dropped
  // when drawn.
  constexpr int kNoHatch = -1;
  for (size_t ttl = 1; ttl <= grid.ttls; ++ttl) {
    const int rowTop = kTop + static_cast<int>(ttl - 1) * rowHeight;
    // The row is walked twice because colour and hatch can change at different columns, and each
    // pass merges by its own key.
    AppendRow(
        grid, frame, ttl, [](const GridCell& cell) { return LossClass(cell.onwardLossPercent); },
        [&](int lossClass, int left, int right) {
          AppendRect(cells[static_cast<size_t>(lossClass)], left, rowTop, right - left, rowHeight);
        });
    AppendRow(
        grid, frame, ttl,
        [](const GridCell& cell) {
          // A hop losing 30 % with 10 % onward gets a cell of class 2 and a hatch for the other 20
          // %, class 3.
          return cell.lossPercent > cell.onwardLossPercent ? LossClass(cell.lossPercent - cell.onwardLossPercent)
                                                           : kNoHatch;
        },
        [&](int restClass, int left, int right) {
          if (restClass == kNoHatch) return;
          AppendRect(hatches[static_cast<size_t>(restClass)], left, rowTop, right - left, rowHeight);
        });
  }
  for (int lossClass = 0; lossClass < kLossClasses; ++lossClass) {
    const std::string& d = cells[static_cast<size_t>(lossClass)];
    if (d.empty()) continue;
    AppendFormat(out, "<path class=\"cell\" data-loss=\"%d\" fill=\"%s\" d=\"", lossClass,
                 LossCellColour(lossClass).data());
    out += d;
    AppendFormat(out, "\"><title>onward loss %s</title></path>", LossClassLabel(lossClass).data());
  }
  // Written after all cells so that the hatch lies on top. The pattern is the same for each class;
  // only the data attribute and the title differ.
  for (int restClass = 0; restClass < kLossClasses; ++restClass) {
    const std::string& d = hatches[static_cast<size_t>(restClass)];
    if (d.empty()) continue;
    AppendFormat(out, "<path class=\"hatch\" data-rest=\"%d\" fill=\"url(#hatch)\" d=\"", restClass);
    out += d;
    AppendFormat(out, "\"><title>hop's own loss above its onward loss by %s</title></path>",
                 LossClassLabel(restClass).data());
  }
  out += "</svg>";
}

void AppendPathTimeline(std::string& out, const PathHistory& path, const ColumnGrid& grid, const TimeFrame& frame) {
  constexpr int kTop = 4;
  const int rowHeight = RowHeight(grid.ttls, 12);
  const int bottom = kTop + static_cast<int>(grid.ttls) * rowHeight;
  AppendSvgStart(out, "timeline", bottom + 22, "host by TTL and time");
  AppendFormat(out, "<rect class=\"plot\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\"/>", kPlotLeft, kTop, kPlotWidth,
               bottom - kTop);
  AppendTtlLabels(out, grid.ttls, kTop, rowHeight);
  AppendFormat(out, "<text x=\"4\" y=\"%d\" class=\"unit\">TTL</text>", kTop + 10);
  AppendTimeAxis(out, frame, kTop, bottom);
  // Indexed by host id, so an id in the grid must be below the number of the path's hosts.
  std::vector<std::string> cells(path.hosts.size());
  for (size_t ttl = 1; ttl <= grid.ttls; ++ttl) {
    const int rowTop = kTop + static_cast<int>(ttl - 1) * rowHeight;
    AppendRow(
        grid, frame, ttl, [](const GridCell& cell) { return static_cast<int>(cell.host); },
        [&](int host, int left, int right) {
          // One pixel less than the row, which leaves a thin line between neighbouring TTLs.
          AppendRect(cells[static_cast<size_t>(host)], left, rowTop, right - left, rowHeight - 1);
        });
  }
  for (HostId host = 0; host < cells.size(); ++host) {
    if (cells[host].empty()) continue;
    AppendFormat(out, "<path class=\"cell\" fill=\"%s\" d=\"", HostColour(host).data());
    out += cells[host];
    out += "\"><title>";
    // The host's text goes into markup, where a plain "<" would start a tag.
    AppendEscaped(out, path.hosts[host]);
    out += "</title></path>";
  }
  std::string changes;
  for (const ChartColumn& column : grid.columns) {
    if (!column.changed) continue;
    const int x = X(column.start, frame);
    AppendFormat(changes, "M%d %dV%dM%d %dl-4 -4h8z", x, kTop, bottom, x, kTop + 4);
  }
  // Comes last so that the marks stay visible over the cells.
  if (!changes.empty()) out += "<path class=\"change\" d=\"" + changes + "\"><title>path changed</title></path>";
  out += "</svg>";
}
