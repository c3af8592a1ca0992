// The source a report shows when its run named none.
#include "run/source_address.h"

#include <optional>

#include "packet/ip_address.h"

std::string GetDefaultSrcAddr(const std::string& source, const std::string& destination) {
  if (!source.empty()) return source;
  std::optional<IpAddress> address = ParseIpAddress(destination);
  if (!address) return "";
  return address->IsIpv4Like() ? "0.0.0.0" : "::";
}
