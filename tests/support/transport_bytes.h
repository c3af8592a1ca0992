// Crafted TCP and UDP probes and the messages that quote them, for the
// tables of received messages: IP headers as routers quote them, and ICMP
// or ICMPv6 errors around a quote.
#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "packet/icmp_packet.h"
#include "packet/ip_address.h"
#include "packet/transport_packet.h"
#include "support/packet_bytes.h"

inline Bytes Be16(uint32_t value) { return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}; }
inline Bytes Be32(uint32_t value) { return Concat({Be16(value >> 16), Be16(value & 0xffff)}); }

inline IpAddress Ip(const char* text) { return *ParseIpAddress(text); }

// The hosts of the tables: the prober, the probe's destination, a router on
// the way, a host elsewhere (documentation addresses).
inline const IpAddress kSrc4 = Ip("203.0.113.5"), kDst4 = Ip("198.51.100.7"), kRouter4 = Ip("192.0.2.1"),
                       kElsewhere4 = Ip("203.0.113.9");
inline const IpAddress kSrc6 = Ip("2001:db8:9::5"), kDst6 = Ip("2001:db8::7"), kRouter6 = Ip("2001:db8:1::1"),
                       kElsewhere6 = Ip("2001:db8:ffff::9");

// The flags of TCP answers.
inline constexpr uint8_t kSyn = tcp_flag::kSyn, kAck = tcp_flag::kAck, kRst = tcp_flag::kRst;
inline constexpr uint8_t kSynAck = kSyn | kAck, kRstAck = kRst | kAck;

inline Bytes AddressBytes(const IpAddress& address) {
  std::span<const uint8_t> bytes = WireBytes(address.family == AF_INET6 ? IcmpVersion::kV6 : IcmpVersion::kV4, address);
  return Bytes(bytes.begin(), bytes.end());
}

inline Bytes Cut(Bytes bytes, size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

// The quoted IP header of a datagram from `from` to `to`; IPv4 with `ihl`
// words and the fragment offset given.
inline Bytes Ipv4Header(uint8_t protocol, const IpAddress& from, const IpAddress& to, uint8_t ihl = 5,
                        uint16_t fragment = 0) {
  Bytes header(static_cast<size_t>(ihl) * 4, 0);
  header[0] = static_cast<uint8_t>(0x40 | ihl);
  header[6] = static_cast<uint8_t>(fragment >> 8);
  header[7] = static_cast<uint8_t>(fragment);
  header[8] = 1;
  header[9] = protocol;
  if (header.size() >= 20) {
    Bytes source = AddressBytes(from), destination = AddressBytes(to);
    std::copy(source.begin(), source.end(), header.begin() + 12);
    std::copy(destination.begin(), destination.end(), header.begin() + 16);
  }
  return header;
}

inline Bytes Ipv6Header(uint8_t next_header, const IpAddress& from, const IpAddress& to) {
  Bytes header(40, 0);
  header[0] = 0x60;
  header[6] = next_header;
  header[7] = 1;
  Bytes source = AddressBytes(from), destination = AddressBytes(to);
  std::copy(source.begin(), source.end(), header.begin() + 8);
  std::copy(destination.begin(), destination.end(), header.begin() + 24);
  return header;
}

inline uint8_t ProtocolOf(const Flow& flow) {
  return flow.protocol == TransportProtocol::kTcp ? IPPROTO_TCP : IPPROTO_UDP;
}

// The probe of `flow` tagged `tag`, as it goes on the wire.
inline Bytes Probe(const Flow& flow, uint32_t tag) {
  return flow.protocol == TransportProtocol::kTcp ? *EncodeTcpSyn(flow, tag)
                                                  : *EncodeUdpProbe(flow, static_cast<uint16_t>(tag));
}

// The probe of `flow` with `tag` as a router quotes it: its IP header, then
// the first `transport_bytes` of the probe (all of it by default).
inline Bytes Quote(const Flow& flow, uint32_t tag, size_t transport_bytes = 64) {
  Bytes probe = Probe(flow, tag);
  if (transport_bytes < probe.size()) probe.resize(transport_bytes);
  Bytes header = flow.destination.family == AF_INET ? Ipv4Header(ProtocolOf(flow), flow.source, flow.destination)
                                                    : Ipv6Header(ProtocolOf(flow), flow.source, flow.destination);
  return Concat({header, probe});
}
inline Bytes Quote(const TransportMark& mark, size_t transport_bytes = 64) {
  return Quote(mark.flow, mark.tag, transport_bytes);
}

// An ICMP or ICMPv6 error message quoting `quoted`, the RFC 4884 length (in
// the version's words) in its place, then `extension`.
inline Bytes IcmpError(bool v6, uint8_t type, uint8_t code, const Bytes& quoted, uint8_t length_words = 0,
                       const Bytes& extension = {}) {
  Bytes fixed = {0, 0, 0, 0};
  fixed[v6 ? 0 : 1] = length_words;
  return Concat({{type, code, 0, 0}, fixed, quoted, extension});
}

inline Bytes TimeExceeded(bool v6, const Bytes& quoted, uint8_t length_words = 0, const Bytes& extension = {}) {
  return IcmpError(v6, v6 ? icmp_type::kTimeExceeded6 : icmp_type::kTimeExceeded4, 0, quoted, length_words, extension);
}
inline Bytes Unreachable(bool v6, uint8_t code, const Bytes& quoted) {
  return IcmpError(v6, v6 ? icmp_type::kDestinationUnreachable6 : icmp_type::kDestinationUnreachable4, code, quoted);
}
// Codes of destination unreachable.
constexpr uint8_t kHostUnreachable4 = 1, kPortUnreachable4 = 3, kAdminProhibited4 = 13;
constexpr uint8_t kNoRoute6 = 0, kAdminProhibited6 = 1, kPortUnreachable6 = 4;

// A destination's TCP answer to a SYN that went from `probe_port` to
// `service_port` with `syn_sequence`: ports swapped, ack = syn_sequence + 1,
// its own sequence number `sequence`.
inline Bytes TcpAnswerSegment(uint16_t service_port, uint16_t probe_port, uint32_t syn_sequence, uint32_t sequence,
                              uint8_t flags) {
  return Concat({Be16(service_port),
                 Be16(probe_port),
                 Be32(sequence),
                 Be32(syn_sequence + 1),
                 {0x50, flags},
                 Be16(65535),
                 {0, 0, 0, 0}});
}
// A destination's datagram back from `service_port` to a UDP probe's port.
inline Bytes UdpAnswerDatagram(uint16_t service_port, uint16_t probe_port) {
  return Concat({Be16(service_port), Be16(probe_port), Be16(12), {0, 0, 'o', 'k', 0, 0}});
}
