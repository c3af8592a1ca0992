// The ICMP (RFC 792) and ICMPv6 (RFC 4443) messages of the echo probe: the
// request we send, and the rule that decides whether a received message
// answers it. Pure functions over bytes; sockets live in icmp_socket.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "packet/ip_address.h"

enum class IcmpVersion { kV4, kV6 };

namespace icmp_type {
constexpr uint8_t kEchoReply4 = 0;
constexpr uint8_t kDestinationUnreachable4 = 3;
constexpr uint8_t kEchoRequest4 = 8;
constexpr uint8_t kTimeExceeded4 = 11;
constexpr uint8_t kDestinationUnreachable6 = 1;
constexpr uint8_t kTimeExceeded6 = 3;
constexpr uint8_t kEchoRequest6 = 128;
constexpr uint8_t kEchoReply6 = 129;
}  // namespace icmp_type

constexpr size_t kProbePayloadSize = 5;
using ProbePayload = std::array<uint8_t, kProbePayloadSize>;

// The payload of the echo request of `identifier` and `sequence` on a flow
// whose requests all carry the checksum `flow_checksum`: the sequence
// little-endian (2 bytes), a compensation word (2 bytes), then 'x'.
//
// Routers that balance load per flow often hash the first 32 bits of the
// transport header, which for ICMP are type, code and checksum: a checksum
// that followed the sequence or the identifier would send the probes of one
// run down several paths, and one TTL would show routers of both. The
// compensation word, an aligned 16-bit word of the message (offset 10),
// makes the ones'-complement sum of the whole message, its checksum field
// taken as 0, equal ~flow_checksum whatever the identifier and sequence. So
// an IPv4 request's checksum is exactly `flow_checksum`; an ICMPv6 one's,
// which the kernel computes over a pseudo-header that is the same for every
// probe to one destination from one source, is one value for the flow too.
// Keep `flow_checksum` within 1..0xfffe: 0 and 0xffff, the two zeros of
// ones'-complement, both come out as 0.
ProbePayload MakeProbePayload(IcmpVersion version, uint16_t identifier, uint16_t sequence, uint16_t flow_checksum);

// What one probe put on the wire, and so what its answer has to carry.
// Every probe of a run carries a sequence of its own, so an answer matches
// the one probe that caused it, never a later one of the same run.
struct ProbeMark {
  uint16_t identifier = 0;
  uint16_t sequence = 0;
  ProbePayload payload{};  // MakeProbePayload's, which carries the sequence
  // Where the request went, in the probe's family (IPv4 unmapped): only
  // this address sends its echo reply, and a router's time-exceeded message
  // quotes a datagram addressed to it.
  IpAddress destination;
};

// The address's bytes in network order when it is of the version's family;
// empty otherwise, which equals no address in a packet.
std::span<const uint8_t> WireBytes(IcmpVersion version, const IpAddress& address);
// Whether both addresses are of the version's family and equal.
bool SameAddress(IcmpVersion version, const IpAddress& a, const IpAddress& b);

// The RFC 1071 checksum of `bytes` (odd length padded with a zero byte),
// ready to store big-endian. Bytes that already hold their correct checksum
// give 0.
uint16_t InternetChecksum(std::span<const uint8_t> bytes);

// An echo request with the 8-byte header, then the payload. IPv4 requests
// carry their checksum; for ICMPv6 the field stays 0 because the kernel
// fills it in (it covers the pseudo-header, which only the kernel knows).
std::vector<uint8_t> EncodeEchoRequest(IcmpVersion version, uint16_t identifier, uint16_t sequence,
                                       std::span<const uint8_t> payload);

// The part of a raw IPv4 socket's datagram after the IP header (IHL x 4
// bytes); nullopt when the header is malformed or longer than the datagram.
std::optional<std::span<const uint8_t>> StripIpv4Header(std::span<const uint8_t> datagram);

// A message split at its 4-byte header. Parsing fails for fewer than 4
// bytes and for echo, time-exceeded, destination-unreachable (and the
// other error) messages whose body is shorter than its 4 fixed bytes.
struct IcmpView {
  uint8_t type = 0;
  uint8_t code = 0;
  std::span<const uint8_t> body;  // everything after type, code, checksum
};
std::optional<IcmpView> ParseIcmp(IcmpVersion version, std::span<const uint8_t> message);

// The datagram quoted by a time-exceeded (or destination-unreachable)
// message: its body after the first 4 bytes, cut where an RFC 4884
// extension structure begins. Only a structure that the length field points
// at, of version 2 and with a valid checksum, counts: anything else is taken
// as part of the quote.
std::span<const uint8_t> QuotedDatagram(IcmpVersion version, const IcmpView& time_exceeded);

// Whether `message` (starting at its type byte), sent by `sender`, answers
// the probe `mark`:
//  - an echo reply from the probe's destination with the probe's identifier
//    and exactly its payload (which carries the sequence), or
//  - a time-exceeded message, from any router, quoting a datagram addressed
//    to the probe's destination that holds an echo request or reply with
//    the probe's identifier and sequence (the quoted IP header is a fixed
//    20 bytes for IPv4, 40 for IPv6; the probe carries no options).
// Every other or malformed message is no answer. Anyone can send an echo
// reply, and an earlier probe's answer can come late: only the sender, the
// quoted destination and the exact sequence tell them from the answer.
bool AnswersProbe(IcmpVersion version, std::span<const uint8_t> message, const IpAddress& sender,
                  const ProbeMark& mark);

// The identifier of the probe that `message` may answer: an echo reply's
// own, or the one of the echo message a time-exceeded message quotes.
// nullopt for every other or malformed message. Whether it answers that
// probe is AnswersProbe's to say.
std::optional<uint16_t> AnswerIdentifier(IcmpVersion version, std::span<const uint8_t> message);
