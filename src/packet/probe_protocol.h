// The protocols a target's probes can use, as targets name them. The
// packets of each are packet/icmp_packet.h and packet/transport_packet.h;
// the choice between them is packet/probe_core.h's.
#pragma once

#include <cstdint>

// What a run's probes are: ICMP echo requests (the default), TCP SYNs to a
// port, or UDP datagrams to a port.
enum class ProbeProtocol { kIcmp, kTcp, kUdp };

// "icmp", "tcp" or "udp", as targets name them and reports show them.
const char* ProbeProtocolName(ProbeProtocol protocol);
// The port a tcp (443) or udp (33434) target probes when it names none;
// 0 for icmp, which has no ports.
int64_t DefaultProbePort(ProbeProtocol protocol);
