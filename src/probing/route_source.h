// The address the kernel would send from to reach a destination. A tcp or
// udp probe must know it before it is sent, because it is part of the
// TCP and UDP checksums, which the prober computes itself.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "packet/ip_address.h"

// Asks the routing table by connecting a UDP socket to `destination` and
// `port` and reading its local address; no packet is sent. `destination`
// is IPv4 (unmapped) or IPv6. Fails as Go's dialer reports it, e.g.
// "dial udp 192.0.2.1:443: connect: network is unreachable" or
// "dial udp [2001:db8::1]:443: connect: network is unreachable".
[[nodiscard]] Result<IpAddress> RouteSource(const IpAddress& destination, uint16_t port);
