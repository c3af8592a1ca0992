// The protocol names and port defaults of a target.
#include "config/target_probe.h"

// Resolves a target's protocol name and port and renders the pair as text; icmp stands apart
// throughout, with the empty name, port 0 and empty text.
std::optional<ProbeProtocol> ProbeProtocolNamed(std::string_view name) {
  if (name.empty()) return ProbeProtocol::kIcmp;
  for (ProbeProtocol protocol : {ProbeProtocol::kIcmp, ProbeProtocol::kTcp, ProbeProtocol::kUdp}) {
    if (name == ProbeProtocolName(protocol)) return protocol;
  }
  return std::nullopt;
}

int64_t EffectiveProbePort(ProbeProtocol protocol, std::optional<int64_t> given) {
  // A given port is dropped for icmp: 443 becomes 0.
  if (protocol == ProbeProtocol::kIcmp) return 0;
  return given.value_or(DefaultProbePort(protocol));
}

std::string ProbeFlowText(ProbeProtocol protocol, int64_t port) {
  if (protocol == ProbeProtocol::kIcmp) return std::string();
  return std::string(ProbeProtocolName(protocol)) + "/" + std::to_string(port);
}
