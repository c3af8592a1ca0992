// One target as its report shows it: the identity the server keys its runs
// by (one run at a time per key), their start offsets and the probes their
// last runs sent.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "run/types.h"

// One destination probed by two protocols, or by two ports, is two paths
// (routers may send each flow its own way), so both are part of the key.
struct RunKey {
  std::string shownSrc;  // the source the report carries (GetDefaultSrcAddr)
  std::string dst;
  std::string targetNode;
  std::string op;
  ProbeProtocol protocol = ProbeProtocol::kIcmp;
  int64_t port = 0;  // the destination port; 0 for icmp
  auto operator<=>(const RunKey&) const = default;
};
