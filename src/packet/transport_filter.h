// The classic BPF programs (SO_ATTACH_FILTER) of the sockets that tcp and
// udp probes are answered on, so that the kernel wakes them only for
// messages that may answer one. Raw sockets otherwise get a copy of every
// ICMP message, TCP segment or UDP datagram reaching the host.
//
// Each program is coarser than the user-space match (ClassifyTransportAnswer
// in transport_packet.h), never finer: whatever that match accepts, the
// program passes. Both take the probe's source port in a range: one port
// for a socket of one probe's own, the whole flow port range (flow_port.h)
// for a socket that every run shares.
//
// For IPv4 a program sees the IP header first (raw socket delivery); for
// IPv6 it sees the ICMPv6 message or the transport header alone.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <vector>

#include "packet/icmp_packet.h"
#include "packet/transport_packet.h"

// For the ICMP or ICMPv6 socket: passes a time-exceeded or
// destination-unreachable message that quotes a datagram of `protocol`
// whose source port lies in [first_port, last_port]. The quoted IPv4
// header's length field is honoured, as the match honours it.
std::vector<sock_filter> QuotedProbeFilter(IcmpVersion version, TransportProtocol protocol, uint16_t first_port,
                                           uint16_t last_port);

// For the raw TCP or UDP socket: passes a segment or datagram whose
// destination port lies in [first_port, last_port]; for TCP only one that
// carries ACK and SYN or RST, as an answer to a SYN does.
std::vector<sock_filter> TransportAnswerFilter(IcmpVersion version, TransportProtocol protocol, uint16_t first_port,
                                               uint16_t last_port);
