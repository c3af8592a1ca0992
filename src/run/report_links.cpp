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
    links.push_back({from, hop.Host, hop.Snt, rise / 100.0 * static_cast<double>(hop.Snt)});
    from = hop.Host;
    fromOnwardPercent = onward[i];
  }
  return links;
}
