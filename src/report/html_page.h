// The report page: one self-contained HTML document (styles, the table
// sorter and every chart inside it; nothing is fetched when it opens).
//   - a header with the window and the loss colours,
//   - the links ranked by the loss that begins on them, with a picture of
//     the links (link_section.h), when there are any,
//   - the overview table: one row per path, worst first, sortable by any
//     column with a click on its heading,
//   - one <section class="path"> per path: its destination latency (smoke
//     chart), loss heat map, path timeline with the host colours, and the
//     last report as an mtr-like hop table.
// A page of a thousand paths must open in a few seconds, and parsing that
// many SVG elements takes longer; so each section's drawings come as the
// text of an inert <script type="text/html"> element, turned into elements
// by the page's script when the section nears the screen, and all the rest
// soon after in small batches while the page is idle. Once all are drawn,
// <html> carries data-drawn="N" (the number of paths).
#pragma once

#include <string>
#include <vector>

#include "report/link_ranking.h"
#include "report/path_history.h"

// The page draws at most this many paths, the worst ones (the overview
// row and the section of each). A page of a thousand opens in seconds;
// past that, every path's drawings would grow the page (and the memory
// that builds it) far beyond the files read.
constexpr size_t kMaxPagePaths = 1000;

struct PageFacts {
  std::string sinceText;  // -since as given; empty: from the first report
  std::string untilText;  // -until as given; empty: to the last report
  size_t reports = 0;     // reports selected (drawn or not)
  size_t maxPaths = kMaxPagePaths;
  // Every link of the selected reports, ranked (LinkCollector::Ranked());
  // none: the page has no links section.
  std::vector<LinkSummary> links;
};

// Draws the first `facts.maxPaths` of `paths` (worst first, as
// ReportCollector::Finish orders them) and says under the heading how many
// more were left out: "Only the N worst of the M paths are shown; K are
// left out."
// REQUIRES: every path has at least one sample.
std::string RenderReportPage(const std::vector<PathHistory>& paths, const PageFacts& facts);
