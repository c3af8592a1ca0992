// Working out a run's flow.
#include "probing/probe_flow.h"

#include <algorithm>
#include <span>

#include "probing/route_source.h"

namespace {

bool IsWildcard(IcmpVersion version, const IpAddress& address) {
  std::span<const uint8_t> bytes = WireBytes(version, address);
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; });
}

// The address tcp and udp probes leave from.
Result<IpAddress> SourceOf(const std::string& source, IcmpVersion version, const IpAddress& destination,
                           uint16_t port) {
  if (!source.empty()) {
    std::optional<IpAddress> local = ParseIpAddress(source);
    const bool v4 = version == IcmpVersion::kV4;
    // The family is checked before the wildcard, so a wildcard of the other family is an error and
    // not a route lookup.
    if (!local || local->IsIpv4Like() != v4) {
      return Error("bind: " + source + (v4 ? " is not an IPv4 address" : " is not an IPv6 address"));
    }
    const IpAddress unmapped = local->Unmapped();
    if (!IsWildcard(version, unmapped)) return unmapped;
  }
  return RouteSource(destination, port);
}

}  // namespace

Result<ProbeFlow> ResolveProbeFlow(const std::string& source, const std::string& destination, ProbeProtocol protocol,
                                   int64_t port, uint16_t source_port, uint16_t identifier, uint16_t checksum) {
  std::optional<IpAddress> address = ParseIpAddress(destination);
  if (!address) return Error("ip: " + destination + " is invalid");
  ProbeFlow flow;
  flow.protocol = protocol;
  // The family is read from the address as parsed; from here on only its unmapped form is used,
  // which is what the route lookup expects.
  flow.version = address->IsIpv4Like() ? IcmpVersion::kV4 : IcmpVersion::kV6;
  flow.destination = address->Unmapped();
  flow.identifier = identifier;
  // An icmp flow ends here with its ports and source unset, so a malformed `source` raises no
  // error for icmp.
  if (protocol == ProbeProtocol::kIcmp) {
    flow.checksum = checksum != 0 ? checksum : DefaultFlowChecksum(flow.destination);
    return flow;
  }
  flow.destination_port = static_cast<uint16_t>(port);
  // The destination port has to be set before this, because it is an input to the derived source
  // port.
  flow.source_port =
      source_port != 0 ? source_port : DefaultFlowSourcePort(flow.destination, protocol, flow.destination_port);
  Result<IpAddress> local = SourceOf(source, flow.version, flow.destination, flow.destination_port);
  if (!local.ok()) return local.error();
  flow.source = local.value();
  return flow;
}
