// Routers of a TestNet that limit or lose what real routers limit or lose,
// beyond the faults of scripts/testnet, and many answering destinations:
//
//   PoliceRouterIcmpErrors(net, 100);      // a control plane's policer
//   SetLinuxDefaultIcmpLimits(net);        // what a stock Linux router does
//   DropShareOfForwarded(net, 2, 10);      // a lossy link behind router 2
//   AddManyDestinations(net);              // once per network
//   AssignIpv6Destinations(net, 200);      // their ICMPv6 errors from them too
//   ManyDestinations(4, 1000)              // the addresses that answer then
//
// The policer and the forward drop live in the network's fault table, so
// "testnet clear" takes them away; the ICMP sysctls are put back by
// LiftIcmpLimits. The network is built with every limit off.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "support/testnet.h"

// Each router (1..3) lets out at most `perSecond` time-exceeded and
// destination-unreachable messages a second for IPv4 and as many for IPv6,
// after a burst of 20, and drops the rest (nftables, output hook).
[[nodiscard]] Status PoliceRouterIcmpErrors(const TestNet& net, int perSecond);

// The routers' kernel ICMP limits at this kernel's defaults, as a fresh
// network namespace has them: for IPv4 one error a second per peer after a
// burst of six (net.ipv4.icmp_ratelimit 1000 ms) and 1000 a second in all
// after a burst of 50 (net.ipv4.icmp_msgs_per_sec, icmp_msgs_burst); for
// IPv6 net.ipv6.icmp.ratelimit (100 ms on Linux 6.18).
[[nodiscard]] Status SetLinuxDefaultIcmpLimits(const TestNet& net);
// The routers' kernel ICMP limits off again, as the network is built.
[[nodiscard]] Status LiftIcmpLimits(const TestNet& net);

// Router `router` (1..3) drops `percent` % of the packets it forwards, at
// random, both ways; what it receives or sends itself it keeps. Hops before
// it lose nothing by it; the hops after it and the destination do.
[[nodiscard]] Status DropShareOfForwarded(const TestNet& net, int router, int percent);

// Lets the destination host answer every address of 198.18.64.0/22 and
// 2001:db8:64::/64 (local routes on its loopback) and routes both there
// through r1..r3: the destinations of ManyDestinations, at TTL 4 like DST4.
[[nodiscard]] Status AddManyDestinations(const TestNet& net);

// Gives the destination host the first `count` IPv6 addresses of
// ManyDestinations as addresses of its own, on its loopback. Through the
// local route of AddManyDestinations alone it answers echo requests and TCP
// from them, but sends its ICMPv6 errors (a udp probe's port unreachable)
// from its west address.
[[nodiscard]] Status AssignIpv6Destinations(const TestNet& net, int count);

// `count` distinct destination addresses (at most 1000) of `ipVersion` 4 or
// 6, answered once AddManyDestinations ran; the same list for the same
// arguments.
std::vector<std::string> ManyDestinations(int ipVersion, int count);
