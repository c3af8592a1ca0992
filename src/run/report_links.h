// The links of a report: where along a path the loss begins, in a form that
// adds up over paths, over time and over nodes. A link is two consecutive
// answering hops of a report, `from` -> `to`: silent TTLs between them fold
// into the link (we cannot tell where among them a probe was dropped), the
// first link starts at the report's source and the last ends at the last
// hop that answered, the destination when it was reached.
//
// Each link is credited with the probes sent at its `to` hop (they crossed
// the link) and with the loss that begins on it: the increase of onward
// loss (run/onward_loss.h) from `from` to `to`, times those probes. A router
// that only limits its own answers raises no onward loss, so none of its
// links is credited with lost probes; a link that drops a share of what it
// forwards is credited with that share at its `to` hop, on every path that
// crosses it. Summed over many paths the lost probes of a link over its
// probes is the share it drops.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run/types.h"

struct LinkCrossing {
  std::string from;
  std::string to;
  // Probes sent at the TTL of `to` (its Snt; 0 for a negative Snt).
  int64_t probes = 0;
  // The rise of onward loss from `from` to `to` (never below 0) times
  // `probes`: not a whole number where hops were sent different counts.
  double lostProbes = 0;
  bool operator==(const LinkCrossing&) const = default;
};

// The name of a report's first `from`: its SrcAddress, unless that is empty
// or the unspecified address ("0.0.0.0", "::"), which every node without a
// configured source shares; then the node's name, so that first links of
// different nodes stay apart. "" when the report names neither.
std::string LinkStartOf(const MtrResult& report);

// The links of `report`, first hop first. A hop answers when Success is
// set and it names a host. Consecutive answering hops with one address
// (a router answering two TTLs) are one point: the link goes on from the
// first of them. A report with no answering hop has no links.
std::vector<LinkCrossing> ReportLinks(const MtrResult& report);
