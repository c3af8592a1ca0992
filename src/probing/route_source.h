// The address the kernel would send from to reach a destination. A tcp or
// udp probe must know it before it is sent, because it is part of the
// TCP and UDP checksums, which the prober computes itself.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/unique_fd.h"
#include "packet/ip_address.h"

// Asks the routing table by connecting a UDP socket to `destination` and
// `port` and reading its local address; no packet is sent. `destination`
// is IPv4 (unmapped) or IPv6. Fails as Go's dialer reports it, e.g.
// "dial udp 192.0.2.1:443: connect: network is unreachable" or
// "dial udp [2001:db8::1]:443: connect: network is unreachable".
[[nodiscard]] Result<IpAddress> RouteSource(const IpAddress& destination, uint16_t port);

// The same questions on one UDP socket per family, kept open between them:
// an engine that asks once per run saves a socket's creation and close per
// question. Each question first dissolves the last one's connection, which
// frees the source the kernel chose for it, so every answer is the routing
// table's for its own destination. Not thread-safe.
class RouteAsker {
 public:
  [[nodiscard]] Result<IpAddress> Ask(const IpAddress& destination, uint16_t port);

 private:
  UniqueFd v4_;
  UniqueFd v6_;
};
