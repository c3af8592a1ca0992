// Building the SYN and UDP probes and reading what comes back for them.
#include "packet/transport_packet.h"

#include <netinet/in.h>

#include <algorithm>

#include "packet/wire_bytes.h"

namespace {

// Writes TCP SYN and UDP probes that carry a tag, and finds that tag again in what comes back.
// Both kinds of answer are reduced to a TransportAnswerKey seen from the probe's side: ICMP errors
// through the datagram they quote, direct answers by swapping their ports. KeyFits then compares
// the key with the probe's mark. ClassifyTransportAnswer adds the checks a key cannot express,
// such as addresses, sender and TCP flags. No state is kept between calls, and the length checks
// made while extracting a key protect the reads that follow.
constexpr size_t kQuotedTransportBytes = 8;  // what every router quotes at least
constexpr size_t kIpv4MinHeaderSize = 20;
constexpr size_t kIpv6HeaderSize = 40;
constexpr size_t kTcpMinHeaderSize = 20;
constexpr size_t kUdpHeaderSize = 8;

// Where the fields stand in the TCP and UDP headers.
constexpr size_t kSequenceOffset = 4;
constexpr size_t kAckOffset = 8;
constexpr size_t kTcpFlagsOffset = 13;
constexpr size_t kTcpChecksumOffset = 16;
constexpr size_t kUdpLengthOffset = 4;
constexpr size_t kUdpChecksumOffset = 6;

constexpr uint16_t kSynWindow = 65535;
constexpr uint16_t kSynMss = 1460;
constexpr uint8_t kOptionMss = 2;

// Whatever is not AF_INET6 counts as IPv4. An IPv4-mapped address still stored as AF_INET6 counts
// as IPv6, so flows need their addresses unmapped beforehand.
IcmpVersion VersionOf(const IpAddress& address) {
  return address.family == AF_INET6 ? IcmpVersion::kV6 : IcmpVersion::kV4;
}

// Both addresses of one family, as the pseudo-header needs them.
bool FlowAddressesUsable(const Flow& flow) {
  const IcmpVersion version = VersionOf(flow.destination);
  // The source is asked for in the destination's version, so a flow of mixed families yields an
  // empty span and is turned down.
  return !WireBytes(version, flow.source).empty() && !WireBytes(version, flow.destination).empty();
}

// The checksum of `segment` (its checksum field zero or not, as given) under
// the flow's pseudo-header: RFC 793 for IPv4, RFC 8200 section 8.1 for IPv6.
uint16_t TransportChecksum(const Flow& flow, std::span<const uint8_t> segment) {
  const IcmpVersion version = VersionOf(flow.destination);
  std::span<const uint8_t> source = WireBytes(version, flow.source);
  std::span<const uint8_t> destination = WireBytes(version, flow.destination);
  // The pseudo-header goes first and is 12 bytes for IPv4 or 40 for IPv6. Both are even, so the
  // segment's 16-bit words keep their alignment in the sum.
  std::vector<uint8_t> summed(source.begin(), source.end());
  summed.insert(summed.end(), destination.begin(), destination.end());
  const uint8_t protocol = IpProtocolNumber(flow.protocol);
  const auto length = static_cast<uint32_t>(segment.size());
  if (version == IcmpVersion::kV4) {
    // A zero byte, the protocol and a 16-bit length: a 24-byte TCP segment adds 0, 6, 0, 24.
    summed.insert(summed.end(), {0, protocol, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  } else {
    // IPv6 has a 32-bit length, then three zero bytes and the protocol.
    summed.insert(summed.end(), {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                 static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0, 0, protocol});
  }
  summed.insert(summed.end(), segment.begin(), segment.end());
  return InternetChecksum(summed);
}

void PutPorts(std::span<uint8_t> header, const Flow& flow) {
  PutBe16(header, 0, flow.source_port);
  PutBe16(header, 2, flow.destination_port);
}

// The part of a quoted datagram an answer is judged by.
struct QuotedProbe {
  uint8_t protocol = 0;
  // The spans look into the received message and must not outlive its buffer.
  std::span<const uint8_t> source;
  std::span<const uint8_t> destination;
  std::span<const uint8_t> transport;  // at least kQuotedTransportBytes
};

std::optional<QuotedProbe> QuotedIpv4(std::span<const uint8_t> quoted) {
  // The size check comes first, so the fixed offsets read below, up to byte 19, lie within the
  // quote.
  if (quoted.size() < kIpv4MinHeaderSize || quoted[0] >> 4 != 4) return std::nullopt;
  // The low four bits count 32-bit words: a first byte of 0x46 means 6 words, a 24-byte header
  // with options.
  const size_t header = static_cast<size_t>(quoted[0] & 0x0f) * 4;
  // A later fragment holds no transport header at its start.
  const bool later_fragment = (ReadBe16(quoted, 6) & 0x1fff) != 0;
  // A first byte of 0x44 would claim 16 bytes and is rejected. A header that fills the quote
  // exactly passes with an empty transport part, which QuotedTransport then drops.
  if (header < kIpv4MinHeaderSize || header > quoted.size() || later_fragment) return std::nullopt;
  return QuotedProbe{quoted[9], quoted.subspan(12, 4), quoted.subspan(16, 4), quoted.subspan(header)};
}

std::optional<QuotedProbe> QuotedIpv6(std::span<const uint8_t> quoted) {
  if (quoted.size() < kIpv6HeaderSize || quoted[0] >> 4 != 6) return std::nullopt;
  // The transport header is taken to follow the fixed header directly. Extension headers are not
  // walked: a quote with one shows that header's number as its protocol and fails the check in
  // QuotedTransport.
  return QuotedProbe{quoted[6], quoted.subspan(8, 16), quoted.subspan(24, 16), quoted.subspan(kIpv6HeaderSize)};
}

bool IsErrorWithQuote(IcmpVersion version, uint8_t type) {
  if (version == IcmpVersion::kV4) {
    return type == icmp_type::kTimeExceeded4 || type == icmp_type::kDestinationUnreachable4;
  }
  return type == icmp_type::kTimeExceeded6 || type == icmp_type::kDestinationUnreachable6;
}

// The TCP or UDP datagram a time-exceeded or destination-unreachable
// message quotes, if it quotes one with its first 8 transport bytes.
std::optional<QuotedProbe> QuotedTransport(IcmpVersion version, const IcmpView& message) {
  if (!IsErrorWithQuote(version, message.type)) return std::nullopt;
  std::span<const uint8_t> quoted = QuotedDatagram(version, message);
  std::optional<QuotedProbe> probe = version == IcmpVersion::kV4 ? QuotedIpv4(quoted) : QuotedIpv6(quoted);
  // Eight bytes cover the ports and either the TCP sequence number (bytes 4 to 7) or the UDP
  // checksum (bytes 6 and 7), so QuotedKey can read them without checks of its own.
  if (!probe || probe->transport.size() < kQuotedTransportBytes) return std::nullopt;
  // QuotedKey takes everything but TCP for UDP, so other protocols have to stop here.
  if (probe->protocol != IPPROTO_TCP && probe->protocol != IPPROTO_UDP) return std::nullopt;
  return probe;
}

bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // An empty first span, as WireBytes gives for an address of the wrong family, matches nothing,
  // not even another empty span.
  return !a.empty() && std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The quote is the probe itself, so its ports are taken in the order they stand, unlike in TcpKey
// and UdpKey. The tag is read from where the encoders left it: the sequence number for TCP, the
// checksum for UDP.
TransportAnswerKey QuotedKey(const QuotedProbe& probe) {
  const bool tcp = probe.protocol == IPPROTO_TCP;
  return TransportAnswerKey{tcp ? TransportProtocol::kTcp : TransportProtocol::kUdp, ReadBe16(probe.transport, 0),
                            ReadBe16(probe.transport, 2),
                            tcp ? ReadBe32(probe.transport, kSequenceOffset)
                                : uint32_t{ReadBe16(probe.transport, kUdpChecksumOffset)}};
}

bool QuoteCarriesProbe(IcmpVersion version, const QuotedProbe& probe, const TransportMark& mark) {
  const Flow& flow = mark.flow;
  if (probe.protocol != IpProtocolNumber(flow.protocol)) return false;
  // The key holds only ports and tag, so the addresses are compared here; otherwise a probe to
  // another destination with equal ports and tag would match.
  if (!SameBytes(WireBytes(version, flow.source), probe.source) ||
      !SameBytes(WireBytes(version, flow.destination), probe.destination)) {
    return false;
  }
  if (flow.protocol == TransportProtocol::kUdp && ReadBe16(probe.transport, kUdpLengthOffset) != kUdpProbeSize) {
    return false;
  }
  return KeyFits(QuotedKey(probe), mark);
}

TransportAnswer ClassifyIcmp(IcmpVersion version, std::span<const uint8_t> message, const IpAddress& sender,
                             const TransportMark& mark) {
  std::optional<IcmpView> view = ParseIcmp(version, message);
  if (!view) return TransportAnswer::kNone;
  std::optional<QuotedProbe> probe = QuotedTransport(version, *view);
  if (!probe || !QuoteCarriesProbe(version, *probe, mark)) return TransportAnswer::kNone;
  const uint8_t time_exceeded = version == IcmpVersion::kV4 ? icmp_type::kTimeExceeded4 : icmp_type::kTimeExceeded6;
  if (view->type == time_exceeded) return TransportAnswer::kHop;
  // Only destination-unreachable is left at this point, as QuotedTransport lets just two types
  // through. From the destination it proves arrival; from another sender it means the path ends
  // there.
  return SameAddress(version, sender, mark.flow.destination) ? TransportAnswer::kReached : TransportAnswer::kRefused;
}

std::optional<TransportAnswerKey> TcpKey(std::span<const uint8_t> segment) {
  // The acknowledgment number has a meaning only when ACK is set, and the tag is derived from it.
  if (segment.size() < kTcpMinHeaderSize || !(segment[kTcpFlagsOffset] & tcp_flag::kAck)) return std::nullopt;
  // The answer's destination port is the probe's source port, hence the swap. A SYN takes up one
  // sequence number, so the peer acknowledges tag + 1: 0x12340006 gives back 0x12340005. The
  // subtraction is unsigned, so an acknowledgment of 0 wraps to tag 0xffffffff.
  return TransportAnswerKey{TransportProtocol::kTcp, ReadBe16(segment, 2), ReadBe16(segment, 0),
                            ReadBe32(segment, kAckOffset) - 1};
}

std::optional<TransportAnswerKey> UdpKey(std::span<const uint8_t> datagram) {
  if (datagram.size() < kUdpHeaderSize) return std::nullopt;
  // The ports are swapped as in TcpKey. The datagram repeats nothing of the probe's tag, so the
  // tag stays empty and KeyFits compares ports alone.
  return TransportAnswerKey{TransportProtocol::kUdp, ReadBe16(datagram, 2), ReadBe16(datagram, 0), std::nullopt};
}

// A SYN-ACK (open port) or RST+ACK (closed port); both flags at once is
// nothing a stack sends.
bool AnswersSyn(std::span<const uint8_t> segment) {
  // Reads the flags byte unchecked; the caller must have had a key from TcpKey first, which proves
  // a full minimum header.
  const uint8_t flags = segment[kTcpFlagsOffset];
  return ((flags & tcp_flag::kSyn) != 0) != ((flags & tcp_flag::kRst) != 0);
}

}  // namespace

std::optional<std::vector<uint8_t>> EncodeTcpSyn(const Flow& flow, uint32_t sequence) {
  if (flow.protocol != TransportProtocol::kTcp || !FlowAddressesUsable(flow)) return std::nullopt;
  // Starts zeroed, so the fields not written below, such as the acknowledgment number and urgent
  // pointer, go out as 0.
  std::vector<uint8_t> segment(kTcpSynSize, 0);
  PutPorts(segment, flow);
  PutBe32(segment, kSequenceOffset, sequence);
  // The length in words belongs in the upper four bits: 24 bytes are 6 words, giving 0x60.
  segment[12] = static_cast<uint8_t>(kTcpSynSize / 4 << 4);  // data offset in words
  segment[kTcpFlagsOffset] = tcp_flag::kSyn;
  PutBe16(segment, 14, kSynWindow);
  segment[20] = kOptionMss;
  segment[21] = 4;  // the option's length
  PutBe16(segment, 22, kSynMss);
  // Must come last: it covers every other field and needs its own field still zero.
  PutBe16(segment, kTcpChecksumOffset, TransportChecksum(flow, segment));
  return segment;
}

std::optional<std::vector<uint8_t>> EncodeUdpProbe(const Flow& flow, uint16_t tag) {
  if (flow.protocol != TransportProtocol::kUdp || !FlowAddressesUsable(flow) || !IsUsableUdpTag(tag)) {
    return std::nullopt;
  }
  std::vector<uint8_t> datagram(kUdpProbeSize, 0);
  PutPorts(datagram, flow);
  PutBe16(datagram, kUdpLengthOffset, kUdpProbeSize);
  // With the steering word and the checksum field zero the datagram sums to
  // S, and its checksum would be ~S. The steering word W must make the sum
  // ~tag, so W = ~tag - S, which in ones' complement is ~tag + ~S. The tag
  // is neither 0 nor 0xFFFF, so that sum is never one of the two zeros and
  // the checksum comes out as exactly the tag.
  const uint16_t unsteered = TransportChecksum(flow, datagram);
  // With tag 0x1234 and S = 0x5000, unsteered is 0xafff and ~tag is 0xedcb. Their sum 0x19dca
  // wraps its carry round to W = 0x9dcb. S + W is then 0xedcb, whose complement is the tag 0x1234.
  PutBe16(datagram, kUdpHeaderSize, OnesComplementAdd(static_cast<uint16_t>(~tag), unsteered));
  // Summed again with the steering word in place and the checksum field still zero, which yields
  // the tag.
  PutBe16(datagram, kUdpChecksumOffset, TransportChecksum(flow, datagram));
  return datagram;
}

const char* TransportAnswerName(TransportAnswer answer) {
  switch (answer) {
    case TransportAnswer::kHop:
      return "hop";
    case TransportAnswer::kReached:
      return "reached";
    case TransportAnswer::kRefused:
      return "refused";
    case TransportAnswer::kNone:
      break;
  }
  return "none";
}

TransportAnswer ClassifyTransportAnswer(ReceivedOn socket, std::span<const uint8_t> message, const IpAddress& sender,
                                        const TransportMark& mark) {
  const IcmpVersion version = VersionOf(mark.flow.destination);
  if (socket == ReceivedOn::kIcmp) return ClassifyIcmp(version, message, sender, mark);
  const TransportProtocol protocol = socket == ReceivedOn::kTcp ? TransportProtocol::kTcp : TransportProtocol::kUdp;
  // A direct answer counts only from the destination itself; routers are heard through the ICMP
  // branch above.
  if (protocol != mark.flow.protocol || !SameAddress(version, sender, mark.flow.destination)) {
    return TransportAnswer::kNone;
  }
  std::optional<TransportAnswerKey> key = TransportAnswerKeyOf(version, socket, message);
  if (!key || !KeyFits(*key, mark)) return TransportAnswer::kNone;
  // Kept after the key, whose extraction has checked that the segment is long enough for its
  // flags. A plain ACK with fitting numbers is dropped here.
  if (protocol == TransportProtocol::kTcp && !AnswersSyn(message)) return TransportAnswer::kNone;
  return TransportAnswer::kReached;
}

// Looks at the message alone, with no probe, sender or address to compare, so a key only nominates
// candidates. The version matters just for ICMP, as the TCP and UDP messages start at their
// transport header.
std::optional<TransportAnswerKey> TransportAnswerKeyOf(IcmpVersion version, ReceivedOn socket,
                                                       std::span<const uint8_t> message) {
  if (socket == ReceivedOn::kTcp) return TcpKey(message);
  if (socket == ReceivedOn::kUdp) return UdpKey(message);
  std::optional<IcmpView> view = ParseIcmp(version, message);
  if (!view) return std::nullopt;
  std::optional<QuotedProbe> probe = QuotedTransport(version, *view);
  if (!probe) return std::nullopt;
  return QuotedKey(*probe);
}

bool KeyFits(const TransportAnswerKey& key, const TransportMark& mark) {
  const Flow& flow = mark.flow;
  if (key.protocol != flow.protocol || key.source_port != flow.source_port ||
      key.destination_port != flow.destination_port) {
    return false;
  }
  // A key without a tag, from a UDP datagram, fits every probe with these ports; one with a tag
  // must match exactly.
  return !key.tag || *key.tag == mark.tag;
}

uint8_t IpProtocolNumber(TransportProtocol protocol) {
  return protocol == TransportProtocol::kTcp ? IPPROTO_TCP : IPPROTO_UDP;
}
