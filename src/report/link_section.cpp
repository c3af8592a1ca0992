/*
 * Appends one HTML section to the caller's string: a paragraph of counts, a table of the leading
 * links and an SVG drawing of them. The list is used in the order it arrives in, so both cut-offs
 * take links from its front. RankedWithLoss alone decides whether a link counts as lossy, which
 * keeps the count, the table's marking, the line colour and the drawing order in agreement. Table
 * rows and drawn lines get their data attributes from one shared function, so a link has the same
 * values in both places.
 */
#include "report/link_section.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "report/html_text.h"
#include "report/svg_charts.h"

namespace {

// A point in column c and row r is drawn at x = 16 + 170c, y = 16 + 24r; column 2, row 3 lands on
// 356, 88.
constexpr int kColumnWidth = 170;
constexpr int kRowHeight = 24;
constexpr int kMargin = 16;

// A link's line colour: by its loss where it ranks with loss; a link whose
// few lost probes one path carried is drawn as lossless.
std::string_view LinkColour(const LinkSummary& link) {
  return LossLineColour(link.RankedWithLoss() ? LossClass(link.LossPercent()) : 0);
}

// Starts with a space and closes its last quote but not the tag, so the caller can add more
// attributes or end the tag itself.
void AppendLinkData(std::string& out, const LinkSummary& link) {
  out += " data-from=\"";
  AppendEscaped(out, link.from);
  out += "\" data-to=\"";
  AppendEscaped(out, link.to);
  AppendFormat(out, "\" data-loss=\"%.3f\"", link.LossPercent());
}

void AppendTable(std::string& out, const std::vector<LinkSummary>& ranked) {
  out +=
      "<table id=\"link-table\"><thead><tr><th class=\"n\">#</th><th>From</th><th>To</th><th class=\"n\">Loss %</th>"
      "<th class=\"n\">Probes</th><th class=\"n\">Paths</th><th class=\"n\">Paths losing</th>"
      "<th class=\"n\">Nodes</th><th class=\"n\">Nodes losing</th><th>Losing since</th><th>Last loss</th>"
      "</tr></thead><tbody>";
  const size_t rows = std::min(ranked.size(), kLinkTableRows);
  for (size_t i = 0; i < rows; ++i) {
    const LinkSummary& link = ranked[i];
    out += "<tr";
    AppendLinkData(out, link);
    AppendFormat(out, "><td class=\"n\">%zu</td><td>", i + 1);
    // Only the visible cell gets the substitute text; data-from stays empty for such a link.
    AppendEscaped(out, link.from.empty() ? "(no source)" : link.from);
    out += "</td><td>";
    AppendEscaped(out, link.to);
    AppendFormat(out, "</td><td class=\"n%s\">%.2f</td><td class=\"n\">%.0f</td>", link.RankedWithLoss() ? " bad" : "",
                 link.LossPercent(), link.probes);
    AppendFormat(out,
                 "<td class=\"n\">%zu</td><td class=\"n\">%zu</td><td class=\"n\">%zu</td><td class=\"n\">%zu</td>",
                 link.paths, link.pathsWithLoss, link.nodes, link.nodesWithLoss);
    out += "<td>";
    // A time of 0 is shown as an en dash, not formatted as a date.
    AppendEscaped(out, link.firstLoss == 0 ? "\u2013" : FormatWallTime(link.firstLoss));
    out += "</td><td>";
    AppendEscaped(out, link.lastLoss == 0 ? "\u2013" : FormatWallTime(link.lastLoss));
    out += "</td></tr>";
  }
  out += "</tbody></table>";
}

// Columns by how far along the paths a point is first seen (the sources
// left), rows by address within a column.
void AppendPicture(std::string& out, const std::vector<LinkSummary>& ranked) {
  const size_t count = std::min(ranked.size(), kPictureLinks);
  std::map<std::string, size_t> column;
  // Keeps the smallest depth offered for a point: one placed at 4 and later at 2 ends in column 2,
  // whatever the order of the links.
  const auto place = [&](const std::string& point, size_t depth) {
    auto [at, added] = column.try_emplace(point, depth);
    if (!added) at->second = std::min(at->second, depth);
  };
  for (size_t i = 0; i < count; ++i) {
    place(ranked[i].from, ranked[i].depth);
    // The far end goes one column further right, unless another link has it nearer the sources; a
    // line can therefore also run within a column or back to the left.
    place(ranked[i].to, ranked[i].depth + 1);
  }
  std::map<size_t, size_t> rowsOf;
  std::map<std::string, std::pair<int, int>> at;  // point -> x, y
  for (const auto& [point, depth] : column) {     // in address order
    const size_t row = rowsOf[depth]++;
    at[point] = {kMargin + static_cast<int>(depth) * kColumnWidth, kMargin + static_cast<int>(row) * kRowHeight};
  }
  size_t columns = 0, rows = 0;
  for (const auto& [depth, n] : rowsOf) {
    // Taken from the deepest column rather than from the number of entries, so a column without
    // points still gets its width.
    columns = std::max(columns, depth + 1);
    rows = std::max(rows, n);
  }
  const int width = 2 * kMargin + static_cast<int>(columns) * kColumnWidth;
  const int height = 2 * kMargin + static_cast<int>(rows) * kRowHeight;
  AppendFormat(out, "<svg class=\"links\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\">", width, height, width,
               height);
  // Lossless lines first, so that the lossy ones lie on top.
  for (int pass = 0; pass < 2; ++pass) {
    // Runs from the end of the ranking to its front, so that within a pass the highest ranked link
    // is drawn last and lies on top.
    for (size_t i = count; i-- > 0;) {
      const LinkSummary& link = ranked[i];
      if (link.RankedWithLoss() != (pass == 1)) continue;
      // Both lookups find an entry, because the ends of these same `count` links were placed
      // above.
      const auto [x1, y1] = at[link.from];
      const auto [x2, y2] = at[link.to];
      // One path gives 1.0, eight give 4.0, sixteen or more give 5.0; a lossy link gets 2 more
      // below. The lower bound of 1 keeps log2 away from zero.
      const double strokeWidth = 1.0 + std::min(4.0, std::log2(static_cast<double>(std::max<size_t>(1, link.paths))));
      AppendFormat(out, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"%.1f\"", x1, y1, x2,
                   y2, LinkColour(link).data(), pass == 1 ? strokeWidth + 2 : strokeWidth);
      AppendLinkData(out, link);
      out += "><title>";
      AppendEscaped(out, link.from);
      out += " \u2192 ";
      AppendEscaped(out, link.to);
      AppendFormat(out, ": loss %.2f %%, %zu paths (%zu losing), %zu nodes</title></line>", link.LossPercent(),
                   link.paths, link.pathsWithLoss, link.nodes);
    }
  }
  // Points follow the lines because SVG paints in document order, which keeps circles and labels
  // uncovered.
  for (const auto& [point, xy] : at) {
    AppendFormat(out, "<circle cx=\"%d\" cy=\"%d\" r=\"3\" fill=\"#444\"></circle><text x=\"%d\" y=\"%d\">", xy.first,
                 xy.second, xy.first + 5, xy.second - 4);
    AppendEscaped(out, point.empty() ? "(no source)" : point);
    out += "</text>";
  }
  out += "</svg>";
}

}  // namespace

void AppendLinkSection(std::string& out, const std::vector<LinkSummary>& ranked) {
  if (ranked.empty()) return;
  size_t withLoss = 0;
  // Counts over the whole ranking, not just the rows or lines that are shown.
  for (const LinkSummary& link : ranked) withLoss += link.RankedWithLoss() ? 1 : 0;
  out += "<section id=\"links\"><h2 class=\"links\">Links ranked by loss</h2><p class=\"meta\">";
  AppendFormat(out,
               "%zu links crossed, %zu with loss of their own (at least %.0f probes and %zu paths that lost "
               "probes on them). A link runs from one answering hop to the next; its loss is the probes lost "
               "on it (the rise of onward loss over it) over the probes that crossed it, summed over every "
               "report, path and node read.",
               ranked.size(), withLoss, kMinLinkProbes, kMinLossyPaths);
  out += "</p>";
  AppendTable(out, ranked);
  // The addition appears only when links are left out: with 400 links all are drawn and it is
  // absent, with 401 it is there.
  AppendFormat(out, "<h3>The links of the selected paths%s (line colour: the link's loss; width: its paths)</h3>",
               ranked.size() > kPictureLinks ? ", the first in the ranking" : "");
  AppendPicture(out, ranked);
  out += "</section>";
}
