// The probe as both engines see it, whatever its protocol: the request one
// probe puts on the wire, which sockets it is sent and answered on, and
// what a received message says about it. The engines own sockets, TTLs,
// waiting, clocks and pacing; this file owns nothing but that choice of
// bytes and rules, and takes the bytes and rules themselves from
// icmp_packet.h (echo) and transport_packet.h (TCP SYN, UDP).
//
// Every probe of a run keeps one flow: for icmp the addresses and the first
// 32 bits of the echo request (type, code and a checksum the payload keeps
// fixed), for tcp and udp the addresses, protocol and ports. Probes of a
// flow differ in their sequence (MtrRun::sequence()), which goes on the wire
// where no router's load balancing looks: the echo sequence and payload,
// the SYN's sequence number, the UDP checksum. The echo identifier (the
// run's task id) tells runs apart; a balancer that hashed it too would keep
// each run on one path, though not a target from run to run.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "packet/icmp_packet.h"
#include "packet/ip_address.h"
#include "packet/probe_protocol.h"
#include "packet/transport_packet.h"

// The transport a tcp or udp probe travels on (icmp reads as udp: ask only
// of those two).
TransportProtocol TransportOf(ProbeProtocol protocol);

// What every probe of a run shares.
struct ProbeFlow {
  ProbeProtocol protocol = ProbeProtocol::kIcmp;
  IcmpVersion version = IcmpVersion::kV4;
  // tcp and udp: the address the probes leave from, of the version's
  // family and never a wildcard, because it is part of their checksums.
  // Unused for icmp.
  IpAddress source;
  // Of the version's family, IPv4 unmapped.
  IpAddress destination;
  // The run's task id (task_id.h): the echo identifier for icmp, the high
  // half of every SYN's sequence number for tcp; unused for udp.
  uint16_t identifier = 0;
  // tcp and udp only.
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  // icmp only: the checksum of every echo request of the flow
  // (MakeProbePayload in icmp_packet.h), in 1..0xfffe.
  uint16_t checksum = 0;
};

// One probe of a flow.
struct CoreProbe {
  ProbeFlow flow;
  uint16_t sequence = 0;
};

// The echo request (with MakeProbePayload's payload), SYN or UDP datagram
// of `probe`, as it is handed to its
// socket (SendsOn): from the ICMP or transport header on. Empty when a tcp
// or udp flow's addresses are not both of its version's family.
[[nodiscard]] std::vector<uint8_t> BuildRequest(const CoreProbe& probe);

// The socket a probe of `protocol` is sent on: ICMP for icmp, a raw TCP or
// UDP socket for tcp and udp.
[[nodiscard]] ReceivedOn SendsOn(ProbeProtocol protocol);
// Whether answers to a probe of `protocol` come in on `socket`: icmp on the
// ICMP socket alone; tcp and udp on their own raw socket (the destination's
// answer) and on the ICMP socket (routers' errors, the destination's port
// unreachable).
[[nodiscard]] bool ListensOn(ProbeProtocol protocol, ReceivedOn socket);

// The message a raw socket delivered, from its ICMP or transport header on:
// an IPv4 socket's IP header stripped (StripIpv4Header), an IPv6 one's
// taken as it is. nullopt when the IPv4 header is malformed.
[[nodiscard]] std::optional<std::span<const uint8_t>> MessageOf(IcmpVersion version, std::span<const uint8_t> datagram);

enum class ProbeVerdict {
  kNone,     // no answer to this probe
  kHop,      // its sender is a hop on the way
  kReached,  // its sender is the destination
  kRefused,  // a router refused the probe (tcp and udp): the path ends there
};

// What `message` (as MessageOf gives it), read on `socket` and sent by
// `sender`, says about `probe`.
//  - icmp: AnswersProbe's rule (icmp_packet.h) with the probe's identifier,
//    sequence and payload; an answer is kReached when its sender is the
//    destination and kHop otherwise. Never kRefused.
//  - tcp and udp: ClassifyTransportAnswer (transport_packet.h) with the
//    probe's mark: the tcp tag is identifier << 16 | sequence, the udp tag
//    UdpTagOf(sequence). A UDP datagram of the destination carries no tag
//    and answers every probe of its flow alike (see there).
// A message read on a socket the protocol does not listen on is kNone.
[[nodiscard]] ProbeVerdict Judge(const CoreProbe& probe, ReceivedOn socket, std::span<const uint8_t> message,
                                 const IpAddress& sender);

// The UDP checksum a probe with `sequence` carries: usable (transport_packet.h)
// for every sequence, and different for sequences less than 65534 apart.
[[nodiscard]] constexpr uint16_t UdpTagOf(uint16_t sequence) {
  return static_cast<uint16_t>(kMinUdpTag + sequence % (kMaxUdpTag - kMinUdpTag + 1));
}

// What a demultiplexer files waiting probes under, and finds again in what
// it reads: the echo identifier for icmp; the protocol and the probe's own
// ports for tcp and udp. Messages of one key may answer any probe filed
// under it; Judge tells which one, if any.
struct FlowKey {
  ProbeProtocol protocol = ProbeProtocol::kIcmp;
  uint16_t identifier = 0;  // icmp only
  uint16_t source_port = 0;
  uint16_t destination_port = 0;

  auto operator<=>(const FlowKey&) const = default;
};

[[nodiscard]] FlowKey KeyOf(const ProbeFlow& flow);
// The key of the probe `message` (as MessageOf gives it), read on `socket`,
// may answer: an echo reply's identifier or the one a time-exceeded message
// quotes; the ports of a quoted TCP or UDP probe, a TCP segment carrying ACK
// or a UDP datagram. nullopt when it can answer no probe. Every message that
// Judge takes as an answer has the key of the probe's flow.
[[nodiscard]] std::optional<FlowKey> KeyOfAnswer(IcmpVersion version, ReceivedOn socket,
                                                 std::span<const uint8_t> message);

// The source port of a tcp or udp flow to `destination` and `port` when
// the run's options name none: FlowSourcePort of a hash of the three that is
// the same in every process and on every host, so that a target keeps its
// flow from run to run.
[[nodiscard]] uint16_t DefaultFlowSourcePort(const IpAddress& destination, ProbeProtocol protocol, uint16_t port);
// The checksum of an icmp flow's echo requests to `destination` when the
// run's options name none: FlowEchoChecksum of a hash of the destination
// that is the same in every process and on every host. An IPv4-mapped
// address gives its IPv4 address's.
[[nodiscard]] uint16_t DefaultFlowChecksum(const IpAddress& destination);
