/*
 * Builds the whole report as one string, each helper appending its piece of markup to the same
 * `out` in page order. RenderReportPage first cuts the path list to the page's limit, then takes
 * one summary per path and one shared time frame from what is left, so table rows, sections and
 * time axes speak of the same paths. A path's row and section are tied by the id "p" plus its
 * number, counted from 1; a section's empty div and its drawings by "b" plus that number. The
 * drawings are written as script text, which kScript, appended last, moves into the div.
 */
#include "report/html_page.h"

#include <algorithm>
#include <span>

#include "config/target_probe.h"
#include "report/chart_columns.h"
#include "report/html_text.h"
#include "report/link_section.h"
#include "report/svg_charts.h"
#include "run/onward_loss.h"

namespace {

// The class `n` does more than align to the right: the script sorts a column whose heading has it
// as numbers, by data-v. content-visibility lets the browser skip the layout of sections off the
// screen, and contain-intrinsic-size gives them a height of 900px until they have been laid out.
constexpr char kStyle[] = R"css(
body{font:13px/1.4 system-ui,sans-serif;margin:16px;color:#222}
h1{font-size:20px;margin:0 0 4px}h2{font-size:15px;margin:0 0 2px}h3{font-size:12px;margin:10px 0 2px;color:#555}
table{border-collapse:collapse}th,td{padding:2px 6px;text-align:left;white-space:nowrap}
td.n,th.n{text-align:right}thead th{background:#eee;position:sticky;top:0}
#overview th{cursor:pointer;user-select:none}#overview tbody tr:nth-child(even){background:#f7f7f7}
#overview th[aria-sort=ascending]::after{content:" \25B2"}#overview th[aria-sort=descending]::after{content:" \25BC"}
.bad{color:#c00;font-weight:600}.meta{color:#555;margin:0 0 4px}
section.path{content-visibility:auto;contain-intrinsic-size:auto 900px;min-height:120px;border-top:1px solid #ccc;margin-top:18px;padding-top:8px}
svg{display:block}svg text{font:10px sans-serif;fill:#444}svg .ty{text-anchor:end}svg .tx{text-anchor:middle}
.plot{fill:#fafafa;stroke:#bbb}.grid{stroke:#e3e3e3;fill:none}.band{fill:#888;fill-opacity:.35}
.miss{fill:#d7191c;fill-opacity:.15}.avg{fill:none;stroke-width:2}.change{stroke:#d7191c;stroke-width:1.5;fill:#d7191c}
.key span{display:inline-block;margin-right:10px}.key i{display:inline-block;width:10px;height:10px;margin-right:3px;vertical-align:-1px}
table.hops td,table.hops th{border-bottom:1px solid #eee}
section#links svg.links line{stroke-linecap:round}#link-table td,#link-table th{border-bottom:1px solid #eee}
svg.defs{position:absolute;width:0;height:0}svg.swatch{display:inline-block;margin-right:3px;vertical-align:-1px}
)css";

// Sorts the overview by the clicked column (numbers compare by data-v), and
// draws each path's section from its inert script element: first those near
// the screen, then the rest in small batches while the page is idle. When
// all are drawn, <html> gets data-drawn with their number.
constexpr char kScript[] = R"js(
(function(){
var bodies=Array.prototype.slice.call(document.querySelectorAll('div.body[data-src]'));
var drawn=0;
function draw(body){var id=body.getAttribute('data-src');if(!id)return;var src=document.getElementById(id);
body.removeAttribute('data-src');if(src){body.innerHTML=src.textContent;src.parentNode.removeChild(src);}
if(++drawn===bodies.length)document.documentElement.setAttribute('data-drawn',String(drawn));}
if(bodies.length===0)document.documentElement.setAttribute('data-drawn','0');
if('IntersectionObserver' in window){var seen=new IntersectionObserver(function(entries){entries.forEach(function(e){
if(e.isIntersecting){seen.unobserve(e.target);draw(e.target);}});},{rootMargin:'1500px 0px'});
bodies.forEach(function(b){seen.observe(b);});}
var next=0;function batch(){var end=Math.min(next+10,bodies.length);for(;next<end;++next)draw(bodies[next]);
if(next<bodies.length)setTimeout(batch,0);}
if(document.readyState==='complete')setTimeout(batch,0);else addEventListener('load',function(){setTimeout(batch,0);});
})();
(function(){
var table=document.getElementById('overview');if(!table)return;
var heads=table.tHead.rows[0].cells;
Array.prototype.forEach.call(heads,function(th,col){th.addEventListener('click',function(){
var down=th.getAttribute('aria-sort')!=='descending';
Array.prototype.forEach.call(heads,function(h){h.removeAttribute('aria-sort');});
th.setAttribute('aria-sort',down?'descending':'ascending');
var numeric=th.classList.contains('n');var body=table.tBodies[0];
var rows=Array.prototype.slice.call(body.rows);
var key=function(r){var c=r.cells[col];return numeric?parseFloat(c.getAttribute('data-v')):c.textContent;};
rows.sort(function(a,b){var x=key(a),y=key(b);var o=numeric?x-y:(x<y?-1:x>y?1:0);return down?-o:o;});
rows.forEach(function(r){body.appendChild(r);});});});
})();
)js";

// " tcp/443" for a tcp or udp path, nothing for icmp: the one text that
// tells a destination's paths apart where the page names them.
std::string FlowSuffix(const report_model::PathKey& key) {
  if (key.Protocol == ProbeProtocol::kIcmp) return std::string();
  // The leading space belongs to the result, so callers can append it straight after an address or
  // a name.
  return " " + ProbeFlowText(key.Protocol, key.Port);
}

// Falls back to a fixed text for a missing node name and to the address for a missing target node:
// node "a", target "b", tcp port 443 give "a → b tcp/443". The result holds raw report text, so
// the caller has to escape it.
std::string PathTitle(const report_model::PathKey& key) {
  std::string title = key.NodeName.empty() ? "(no node name)" : key.NodeName;
  title += " \u2192 ";
  title += key.TargetNode.empty() ? key.DestAddress : key.TargetNode;
  title += FlowSuffix(key);
  return title;
}

// Nanoseconds to milliseconds with two decimals: 12345678 gives "12.35".
void AppendMs(std::string& out, int64_t nanos) { AppendFormat(out, "%.2f", static_cast<double>(nanos) / 1e6); }

void AppendLossKey(std::string& out) {
  out += "<p class=\"key\">Loss: ";
  for (int lossClass = 0; lossClass < kLossClasses; ++lossClass) {
    // Two swatches per class, the line's colour first and the cell's second, the order in which
    // the sentence below explains them. %s reads up to a NUL, so the three texts must end in one.
    AppendFormat(out, "<span><i style=\"background:%s\"></i><i style=\"background:%s\"></i>%s</span>",
                 LossLineColour(lossClass).data(), LossCellColour(lossClass).data(), LossClassLabel(lossClass).data());
  }
  out +=
      " (line in the latency chart, cell in the heat map; grey band: best to worst RTT; red shade: no "
      "answer)</p><p class=\"key\"><span>";
  out += HatchSwatchSvg();
  out +=
      "Hatched: this router limits or skips its ICMP answers; the path itself does not lose there</span> "
      "(a heat map cell has the colour of its hop's onward loss, the least loss among the hop and the "
      "answering hops after it; the hatch is the rest of the hop's own loss)</p>";
}

// REQUIRES: summaries[i] belongs to paths[i], with as many summaries as paths.
void AppendOverview(std::string& out, std::span<const PathHistory> paths, const std::vector<PathSummary>& summaries) {
  // The script sorts by column position, so the cells below must keep the order of these headings.
  // A heading with class "n" needs a data-v in each of its cells, or the comparison works on NaN.
  out +=
      "<table id=\"overview\"><thead><tr><th class=\"n\">#</th><th>Node</th><th>Target node</th>"
      "<th>Operator</th><th>Source \u2192 destination</th><th>Last measurement</th><th>Reached</th>"
      "<th class=\"n\">Hops</th><th class=\"n\">Loss %</th><th class=\"n\">Avg RTT ms</th>"
      "<th class=\"n\">Path changes</th><th class=\"n\">Reports</th></tr></thead><tbody>";
  for (size_t i = 0; i < paths.size(); ++i) {
    const report_model::PathKey& key = paths[i].key;
    const PathSummary& s = summaries[i];
    // The link leads to the section that AppendPathSection writes with the same number: index 0 is
    // row 1 and "#p1".
    AppendFormat(out, "<tr><td class=\"n\" data-v=\"%zu\">%zu</td><td><a href=\"#p%zu\">", i + 1, i + 1, i + 1);
    AppendEscaped(out, key.NodeName);
    out += "</a></td><td>";
    AppendEscaped(out, key.TargetNode);
    out += "</td><td>";
    AppendEscaped(out, key.Operator);
    out += "</td><td>";
    AppendEscaped(out, key.SrcAddress);
    out += " \u2192 ";
    AppendEscaped(out, key.DestAddress);
    out += FlowSuffix(key);
    out += "</td><td>";
    AppendEscaped(out, s.lastTimestamp);
    out += s.lastReached ? "</td><td>yes</td>" : "</td><td class=\"bad\">no</td>";
    AppendFormat(out, "<td class=\"n\" data-v=\"%zu\">%zu</td>", s.lastHopCount, s.lastHopCount);
    // data-v keeps more digits than the cell shows, so rows that look equal still sort rightly: a
    // loss of 0.04 reads "0.0", yet it is marked bad and sorts above a true 0.
    AppendFormat(out, "<td class=\"n%s\" data-v=\"%.3f\">%.1f</td>", s.destLossPercent > 0 ? " bad" : "",
                 s.destLossPercent, s.destLossPercent);
    if (s.destAvgMs) {
      AppendFormat(out, "<td class=\"n\" data-v=\"%.3f\">%.2f</td>", *s.destAvgMs, *s.destAvgMs);
    } else {
      // Without an average the cell shows a dash, but it still needs a number to sort by; -1 puts
      // it below every real round-trip time.
      out += "<td class=\"n\" data-v=\"-1\">\u2013</td>";
    }
    AppendFormat(out, "<td class=\"n%s\" data-v=\"%zu\">%zu</td><td class=\"n\" data-v=\"%zu\">%zu</td></tr>",
                 s.changes > 0 ? " bad" : "", s.changes, s.changes, s.reports, s.reports);
  }
  out += "</tbody></table>";
}

// A host's id is its index in path.hosts, and its colour follows from the id alone. Ids count per
// path, so the same host may have another colour in another section, which is why each section
// carries its own key.
void AppendHostKey(std::string& out, const PathHistory& path) {
  out += "<p class=\"key\">";
  for (HostId id = 0; id < path.hosts.size(); ++id) {
    AppendFormat(out, "<span><i style=\"background:%s\"></i>", HostColour(id).data());
    AppendEscaped(out, path.hosts[id]);
    out += "</span>";
  }
  out += "</p>";
}

// Loss counts as bad only where the path loses onward: a router that
// limits its answers alone is no fault of the path.
void AppendHopTable(std::string& out, const MtrResult& last) {
  // The loop below reads this list with the hop's index, so it must hold one value per hop, in hop
  // order.
  const std::vector<float> onwardLoss = OnwardLossPercents(std::span<const IcmpHop>(last.Hops));
  out +=
      "<table class=\"hops\"><thead><tr><th class=\"n\">TTL</th><th>Host</th><th class=\"n\">Loss %</th>"
      "<th class=\"n\">Onward loss %</th><th class=\"n\">Snt</th><th class=\"n\">Last</th><th class=\"n\">Avg</th>"
      "<th class=\"n\">Best</th><th class=\"n\">Wrst</th></tr></thead><tbody>";
  for (size_t i = 0; i < last.Hops.size(); ++i) {
    const IcmpHop& hop = last.Hops[i];
    // Both loss cells take their mark from the onward loss: a hop that loses 30% itself while a
    // later answering hop loses nothing has an onward loss of 0, and its 30.0 stays unmarked.
    const char* bad = onwardLoss[i] > 0 ? " bad" : "";
    // The casts make the arguments match %lld whichever integer type the fields have.
    AppendFormat(out, "<tr><td class=\"n\">%lld</td><td>", static_cast<long long>(hop.TTL));
    AppendEscaped(out, hop.Host);
    AppendFormat(out, "</td><td class=\"n%s\">%.1f</td><td class=\"n%s\">%.1f</td><td class=\"n\">%lld</td>", bad,
                 static_cast<double>(hop.Loss), bad, static_cast<double>(onwardLoss[i]),
                 static_cast<long long>(hop.Snt));
    // The order has to follow the headings Last, Avg, Best, Wrst.
    for (int64_t nanos : {hop.LastTime, hop.AvgTime, hop.BestTime, hop.WrstTime}) {
      out += "<td class=\"n\">";
      AppendMs(out, nanos);
      out += "</td>";
    }
    out += "</tr>";
  }
  out += "</tbody></table>";
}

// The heading and the meta line are ordinary markup, so they can be read, and reached from the
// overview, before the drawings exist. What goes between the script tags waits for draw() in
// kScript.
void AppendPathSection(std::string& out, size_t number, const PathHistory& path, const TimeFrame& frame) {
  const report_model::PathKey& key = path.key;
  AppendFormat(out, "<section class=\"path\" id=\"p%zu\"><h2>%zu. ", number, number);
  // Escapes the finished title once, as PathTitle joins its parts unescaped.
  AppendEscaped(out, PathTitle(key));
  out += "</h2><p class=\"meta\">";
  if (!key.Operator.empty()) {
    out += "operator ";
    AppendEscaped(out, key.Operator);
    out += " \u00b7 ";
  }
  AppendEscaped(out, key.SrcAddress);
  out += " \u2192 ";
  AppendEscaped(out, key.DestAddress);
  out += FlowSuffix(key);
  AppendFormat(out, " \u00b7 %zu reports \u00b7 %zu path changes</p>", path.samples.size(), path.changes);

  // The drawings travel as the text of an inert script element: the browser
  // only scans past it while loading, and the page's script turns it into
  // elements when the section nears the screen (or when idle). One element
  // per section: a single huge one slows Chromium's parser down several
  // times over.
  AppendFormat(out, "<div class=\"body\" data-src=\"b%zu\"></div></section>\n", number);
  // draw() finds this element by the div's data-src, so the two ids must agree. A browser does not
  // decode character references inside a script element: an "&lt;" from AppendEscaped is still
  // "&lt;" in textContent and becomes a "<" character only when innerHTML parses it, so escaping
  // once is right.
  AppendFormat(out, "<script type=\"text/html\" id=\"b%zu\">", number);
  // One grid feeds all three charts, so a column covers the same reports in each of them.
  const ColumnGrid grid = AggregateColumns(path, frame, kMaxColumns);
  out += "<h3>Destination latency (ms)</h3>";
  AppendSmokeChart(out, grid, frame);
  out += "<h3>Loss by TTL</h3>";
  AppendLossHeatMap(out, grid, frame);
  out += "<h3>Host by TTL (red marks: path changes)</h3>";
  AppendPathTimeline(out, path, grid, frame);
  AppendHostKey(out, path);
  out += "<h3>Last report, ";
  AppendEscaped(out, path.last.Timestamp);
  out += " (times in ms)</h3>";
  AppendHopTable(out, path.last);
  // Every outside text in it went through AppendEscaped, which leaves no
  // "<" that could end the script element early.
  out += "</script>\n";
}

}  // namespace

std::string RenderReportPage(const std::vector<PathHistory>& allPaths, const PageFacts& facts) {
  // A view, not a copy. 1200 paths with a limit of 1000 give 1000 here, while allPaths.size()
  // stays 1200 for the counts below.
  const std::span<const PathHistory> paths(allPaths.data(), std::min(allPaths.size(), facts.maxPaths));
  std::vector<PathSummary> summaries;
  summaries.reserve(paths.size());
  for (const PathHistory& path : paths) summaries.push_back(Summarize(path));
  // Paths beyond the limit do not stretch the axis, as the frame is taken from the drawn ones.
  const TimeFrame frame = FrameOf(paths);
  // The reports' own span, far ones included (the time axis leaves those
  // out), so a page with a wrong clock's reports shows their dates here.
  WallSeconds firstReport = paths.empty() ? 0 : paths.front().samples.front().time;
  WallSeconds lastReport = firstReport;
  for (const PathHistory& path : paths) {
    // Reading just the two ends relies on samples being in time order, and front() and back() on
    // there being at least one.
    firstReport = std::min(firstReport, path.samples.front().time);
    lastReport = std::max(lastReport, path.samples.back().time);
  }

  std::string out;
  // A starting size to save regrowth, not a limit: 100 paths reserve 1208192 bytes.
  out.reserve(8192 + paths.size() * 12000);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>hopvane report</title><style>";
  out += kStyle;
  out +=
      "</style></head><body><h1>hopvane report</h1><noscript><p class=\"bad\">The charts need "
      "JavaScript.</p></noscript>";
  // Stands in the live body, outside the inert script texts, so it is in the document before any
  // chart is drawn.
  out += HatchPatternSvg();
  out += "<p class=\"meta\">";
  // Each end falls back on its own: with only a start given, the line shows that text and then the
  // last report's time.
  AppendEscaped(out, facts.sinceText.empty() ? FormatWallTime(firstReport) : facts.sinceText);
  out += " \u2013 ";
  AppendEscaped(out, facts.untilText.empty() ? FormatWallTime(lastReport) : facts.untilText);
  AppendFormat(out, " (the reports' local time) \u00b7 %zu paths \u00b7 %zu reports</p>", allPaths.size(),
               facts.reports);
  if (paths.size() < allPaths.size()) {
    // With 1200 paths and a limit of 1000 this says 200 are left out. The difference cannot wrap,
    // since `paths` is never longer than `allPaths`.
    AppendFormat(out, "<p class=\"bad\">Only the %zu worst of the %zu paths are shown; %zu are left out.</p>",
                 paths.size(), allPaths.size(), allPaths.size() - paths.size());
  }
  AppendLossKey(out);
  AppendLinkSection(out, facts.links);
  AppendOverview(out, paths, summaries);
  out += "\n";
  // Must number the paths as AppendOverview does, or the links lead to the wrong sections.
  for (size_t i = 0; i < paths.size(); ++i) AppendPathSection(out, i + 1, paths[i], frame);
  // The script looks up the section divs and the overview table as soon as it runs, so it has to
  // come after them. Placed earlier, it would find no divs, set data-drawn to 0 and draw nothing.
  out += "<script>";
  out += kScript;
  out += "</script></body></html>\n";
  return out;
}
