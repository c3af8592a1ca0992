// The tcp or udp probe of the per-probe engine: a raw TCP or UDP socket of
// its own that sends the probe core's request with the chosen TTL (hop
// limit) and reads the destination's answer, and an ICMP socket of its own
// that reads routers' errors and the destination's port unreachable. Both
// wait until one message answers this probe (Judge in probe_core.h), under
// the echo probe's time rules: the round trip from the request's transmit
// stamp (else the clocks right before the send) to the answer's receive
// stamp, an answer that reached the host by the deadline counting even
// when read later.
#pragma once

#include <chrono>
#include <cstdint>

#include "packet/probe_core.h"
#include "per_probe/icmp.h"

// `flow` is a tcp or udp flow (ResolveProbeFlow in probe_flow.h); the
// sockets bind to its source. A time-exceeded message gives its sender as a
// hop, the destination's answer the destination, and a router's
// destination unreachable that router with `refused` set. Fails with the
// sockets' errors (icmp_socket.h); a probe nothing answers by the deadline
// fails with the ICMP socket's read timeout, "read ip4 <source>: i/o
// timeout" (ip6 for IPv6). A `timeout` of 0 or less fails at once, as the
// echo probe's does, with the send's: "write ip4 <source>-><destination>:
// i/o timeout".
IcmpResult TransportProbe(const ProbeFlow& flow, int64_t ttl, std::chrono::nanoseconds timeout, uint16_t sequence);
