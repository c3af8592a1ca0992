// The protocols' names and default ports.
#include "packet/probe_protocol.h"

// Maps each protocol to a constant name and port; the names also enter the destination hash in
// probe_core.cpp, so renaming one moves default flows.
const char* ProbeProtocolName(ProbeProtocol protocol) {
  switch (protocol) {
    case ProbeProtocol::kTcp:
      return "tcp";
    case ProbeProtocol::kUdp:
      return "udp";
    case ProbeProtocol::kIcmp:
      break;
  }
  return "icmp";
}

int64_t DefaultProbePort(ProbeProtocol protocol) {
  switch (protocol) {
    case ProbeProtocol::kTcp:
      return 443;
    case ProbeProtocol::kUdp:
      return 33434;
    case ProbeProtocol::kIcmp:
      break;
  }
  return 0;
}
