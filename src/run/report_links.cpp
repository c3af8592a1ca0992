#include "run/report_links.h"

#include <algorithm>
#include <span>

#include "run/onward_loss.h"

std::string LinkStartOf(const MtrResult& report) {
  const std::string& source = report.SrcAddress;
  if (!source.empty() && source != "0.0.0.0" && source != "::") return source;
  return report.NodeName;
}

std::vector<LinkCrossing> ReportLinks(const MtrResult& report) {
  std::vector<LinkCrossing> links;
  const std::vector<float> onward = OnwardLossPercents(std::span<const IcmpHop>(report.Hops));
  std::string from = LinkStartOf(report);
  // Nothing is lost before the first hop: the source sent every probe.
  double fromOnwardPercent = 0;
  for (size_t i = 0; i < report.Hops.size(); ++i) {
    const IcmpHop& hop = report.Hops[i];
    if (!hop.Success || hop.Host.empty() || hop.Host == "???") continue;
    if (hop.Host == from) continue;
    const double rise = std::max(0.0, static_cast<double>(onward[i]) - fromOnwardPercent);
    // A line read from a file may say anything; a negative count (which a
    // negative ping_count leaves) counts as no probe.
    const int64_t probes = std::max<int64_t>(0, hop.Snt);
    links.push_back({from, hop.Host, probes, rise / 100.0 * static_cast<double>(probes)});
    from = hop.Host;
    fromOnwardPercent = onward[i];
  }
  return links;
}
