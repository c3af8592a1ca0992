// The flow of a run's probes, worked out once before its first probe: the
// destination's family, the address the probes leave from and, for tcp and
// udp, their ports.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "packet/probe_core.h"
#include "packet/probe_protocol.h"

// `source` and `destination` are the run's texts (MtrRun::source() and
// destination()); `port` and `source_port` its ports (MtrRun::port() and
// source_port(), 0 for a source port the engine derives with
// DefaultFlowSourcePort); `identifier` the run's task id; `checksum` the
// checksum of its echo requests (MtrRun::flow_checksum(), 0 for one derived
// with DefaultFlowChecksum). Both engines take an icmp flow from here, so
// that they put the same bytes on the wire.
//
// For tcp and udp the source is the run's address when it names one, and
// otherwise (empty or a wildcard such as "0.0.0.0" or "::") the address the
// routing table picks for the destination (RouteSource), because the
// checksums the probes carry cover it. icmp leaves the source unset: its
// socket binds to the text itself.
//
// Fails with "ip: <destination> is invalid" when the destination is no
// address, with "bind: <source> is not an IPv4 address" (or "... IPv6
// address") when a tcp or udp source is not an address of the
// destination's family, and with RouteSource's error when no route leads to
// the destination.
[[nodiscard]] Result<ProbeFlow> ResolveProbeFlow(const std::string& source, const std::string& destination,
                                                 ProbeProtocol protocol, int64_t port, uint16_t source_port,
                                                 uint16_t identifier, uint16_t checksum);
