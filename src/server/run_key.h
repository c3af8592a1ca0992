// One target as its report shows it: the identity the server keys its runs
// by (one run at a time per key), their start offsets and the probes their
// last runs sent.
#pragma once

#include <compare>
#include <string>

struct RunKey {
  std::string shownSrc;  // the source the report carries (GetDefaultSrcAddr)
  std::string dst;
  std::string targetNode;
  std::string op;
  auto operator<=>(const RunKey&) const = default;
};
