// The TCP SYN and UDP probes, and the rule that decides what a received
// message says about one of them. Pure functions over bytes; sockets,
// waiting and TTLs belong to the engines.
//
// Every probe of a run keeps one flow (addresses, protocol, ports), because
// routers that balance load hash exactly those fields: a run that changed
// them would trace several paths at once. Probes of a flow are told apart
// by a tag outside that hash, which every answer must carry back:
//  - TCP: the SYN's sequence number. A SYN-ACK or RST acknowledges it
//    (ack = sequence + 1); a router's ICMP error quotes it.
//  - UDP: the datagram's checksum, steered to the tag by two payload bytes
//    (as Paris traceroute does). A router's ICMP error quotes it; a UDP
//    answer of the destination cannot carry it (see ClassifyTransportAnswer).
// Many routers quote only the first 8 bytes of the transport header in
// their ICMP errors, so the match reads nothing past them: for TCP the ports
// and the sequence, for UDP the ports, the length and the checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "packet/icmp_packet.h"
#include "packet/ip_address.h"

enum class TransportProtocol { kTcp, kUdp };

// The IP protocol number of a flow's packets (IPPROTO_TCP, IPPROTO_UDP).
uint8_t IpProtocolNumber(TransportProtocol protocol);

// The TCP header flags that tell a SYN and its answers.
namespace tcp_flag {
inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kRst = 0x04;
inline constexpr uint8_t kAck = 0x10;
}  // namespace tcp_flag

// What every probe of a run shares. Both addresses are of one family, IPv4
// unmapped: the source is the address the probes leave from (it is part of
// the checksums), the destination where they go.
struct Flow {
  IpAddress source;
  IpAddress destination;
  TransportProtocol protocol = TransportProtocol::kTcp;
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
};

// A UDP checksum field of 0 means "no checksum" (and is not allowed over
// IPv6); a sum that comes out 0 goes on the wire as 0xFFFF, so 0xFFFF
// cannot be chosen freely either. Usable tags are 1 to 0xFFFE.
constexpr uint16_t kMinUdpTag = 1;
constexpr uint16_t kMaxUdpTag = 0xFFFE;
constexpr bool IsUsableUdpTag(uint32_t tag) { return tag >= kMinUdpTag && tag <= kMaxUdpTag; }

// The UDP probe: the 8-byte header and the two steering bytes. The length
// is fixed because it stands in the 8 bytes a router quotes, and so it is
// matched too; nothing else of a payload would ever be read back.
constexpr size_t kUdpProbeSize = 10;
// The SYN: a 20-byte header and one MSS option. A SYN without options is
// what port scanners send, and some firewalls and SYN-flood defences drop
// exactly those; every real stack sends an MSS.
constexpr size_t kTcpSynSize = 24;

// What one probe put on the wire, and so what its answers have to carry.
struct TransportMark {
  Flow flow;
  // TCP: the SYN's sequence number. UDP: the checksum, kMinUdpTag to
  // kMaxUdpTag.
  uint32_t tag = 0;
};

// The SYN of `flow` with sequence number `sequence`: window 65535, MSS 1460,
// and the checksum over the IPv4 or IPv6 pseudo-header. nullopt when the
// flow is not TCP or its addresses are not both IPv4 or both IPv6.
[[nodiscard]] std::optional<std::vector<uint8_t>> EncodeTcpSyn(const Flow& flow, uint32_t sequence);

// The kUdpProbeSize-byte datagram of `flow` whose checksum (over the IPv4
// or IPv6 pseudo-header) is `tag`. nullopt when the flow is not UDP, its
// addresses are not both IPv4 or both IPv6, or the tag is not usable.
[[nodiscard]] std::optional<std::vector<uint8_t>> EncodeUdpProbe(const Flow& flow, uint16_t tag);

// The socket a message was read on: an ICMP (IPv4) or ICMPv6 socket, or a
// raw TCP or UDP socket. The message starts at the ICMP type byte or at the
// transport header: a raw IPv4 socket's IP header is stripped first
// (StripIpv4Header); IPv6 raw sockets deliver none.
enum class ReceivedOn { kIcmp, kTcp, kUdp };

enum class TransportAnswer {
  kNone,     // not an answer to this probe, or malformed
  kHop,      // a time-exceeded message: its sender is the probe's hop
  kReached,  // the destination answered: the path is traced to its end
  kRefused,  // a router refused the probe: the path ends at that router
};

// "none", "hop", "reached" or "refused", for logs and test output.
const char* TransportAnswerName(TransportAnswer answer);

// What `message`, read on `socket` and sent by `sender`, says about the
// probe `mark`. The family of the mark's destination is the version.
//
// From the ICMP socket, a time-exceeded or destination-unreachable message
// counts only when it quotes an IPv4 datagram (its header length honoured,
// not a later fragment) or an IPv6 datagram (without extension headers) of
// the flow's protocol, from the flow's source to its destination, whose
// first 8 transport bytes carry the flow's ports and the tag (and for UDP
// the probe's length). The quote may be cut to those 8 bytes; an RFC 4884
// extension after it is cut off (QuotedDatagram). Then:
//  - time exceeded, from anyone: kHop;
//  - destination unreachable from the destination itself, any code: kReached.
//    For UDP that is the usual port unreachable; for TCP it is a host
//    firewall rejecting the port, which still proves the path to the host;
//  - destination unreachable from anyone else, any code (administratively
//    prohibited, no route, ...): kRefused.
//
// From the TCP socket, a segment from the destination with the ports
// swapped, carrying ACK with ack = tag + 1, and either SYN (the port is
// open) or RST (it is closed): kReached. A RST without ACK is never the
// answer to a SYN (a closed port answers a SYN with RST+ACK, RFC 9293), and
// it carries nothing that ties it to one, so it is kNone.
//
// From the UDP socket, a datagram from the destination with the ports
// swapped: kReached. It carries nothing of the probe's tag, so it answers
// every probe of the flow alike: it tells that some probe of the flow got
// through, not which one. An engine may take it as the answer of a probe
// only while that is the one probe of its flow waiting; otherwise it names
// no probe (a late answer of an earlier probe looks the same).
//
// Every other or malformed message is kNone; nothing past the message is
// read.
[[nodiscard]] TransportAnswer ClassifyTransportAnswer(ReceivedOn socket, std::span<const uint8_t> message,
                                                      const IpAddress& sender, const TransportMark& mark);

// What a message tells of the probe it may answer, for an engine's
// demultiplexer: the probe's protocol, its own ports (as it sent them, not
// as an answer swaps them) and its tag, if the message carries one (a UDP
// answer does not). Whether it answers that probe is
// ClassifyTransportAnswer's to say; every message it gives an answer for
// has a key that fits the probe's mark.
struct TransportAnswerKey {
  TransportProtocol protocol = TransportProtocol::kTcp;
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  std::optional<uint32_t> tag;

  bool operator==(const TransportAnswerKey&) const = default;
};

// The key of `message` as ClassifyTransportAnswer reads it on `socket`:
// from a quoted TCP or UDP datagram in a time-exceeded or
// destination-unreachable message, from a TCP segment carrying ACK (tag =
// ack - 1), or from any UDP datagram (no tag). nullopt for every other or
// malformed message.
[[nodiscard]] std::optional<TransportAnswerKey> TransportAnswerKeyOf(IcmpVersion version, ReceivedOn socket,
                                                                     std::span<const uint8_t> message);

// Whether a message of key `key` may answer the probe `mark`.
[[nodiscard]] bool KeyFits(const TransportAnswerKey& key, const TransportMark& mark);
