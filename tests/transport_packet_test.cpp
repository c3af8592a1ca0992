// Building TCP SYN and UDP probes (their checksums checked by a computation
// of the test's own), and judging crafted answers to them: TCP segments, UDP
// datagrams and ICMP/ICMPv6 errors quoting a probe whole, cut to 8 bytes, or
// followed by an RFC 4884 extension.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packet/icmp_packet.h"
#include "packet/ip_address.h"
#include "packet/transport_packet.h"
#include "support/packet_bytes.h"
#include "support/transport_bytes.h"

namespace {

// The four ports and tags below are shared by probe and answer builders. An answer matches when
// its ports mirror this pair, so 443 to 40001 answers the SYN and 53 to 40001 answers the UDP
// probe.
constexpr uint16_t kSourcePort = 40001;
constexpr uint16_t kTcpPort = 443;
constexpr uint16_t kUdpPort = 53;
constexpr uint32_t kSequence = 0x9c41a5e7;
// Exactly one below kSequence, the hardest neighbour to tell apart: a SYN-ACK for the previous
// probe acknowledges 0x9c41a5e7, which is kSequence itself, while the right answer acknowledges
// 0x9c41a5e8. A rule that forgot the plus one would accept the wrong segment.
constexpr uint32_t kPreviousSequence = 0x9c41a5e6;
constexpr uint16_t kUdpTag = 0x5a5a;
constexpr uint16_t kOtherUdpTag = 0x5a5b;

// The source follows `v6` even when a destination is passed in, so the caller must hand over an
// address of the same family, or the flow comes out mixed. Null picks the usual destination.
Flow TcpFlow(bool v6, const IpAddress* destination = nullptr) {
  return Flow{v6 ? kSrc6 : kSrc4, destination ? *destination : (v6 ? kDst6 : kDst4), TransportProtocol::kTcp,
              kSourcePort, kTcpPort};
}
Flow UdpFlow(bool v6, const IpAddress* destination = nullptr) {
  Flow flow = TcpFlow(v6, destination);
  flow.protocol = TransportProtocol::kUdp;
  flow.destination_port = kUdpPort;
  return flow;
}

// The tag is whatever field of the probe identifies it on the wire: the sequence number for TCP,
// the checksum for UDP.
TransportMark TcpMark(bool v6) { return {TcpFlow(v6), kSequence}; }
TransportMark UdpMark(bool v6) { return {UdpFlow(v6), kUdpTag}; }

// A segment the destination sends back: ports swapped, 20 bytes.
Bytes TcpAnswer(uint32_t ack, uint8_t flags, uint16_t from_port = kTcpPort, uint16_t to_port = kSourcePort) {
  // 0x50 is a data offset of five 32-bit words, hence 20 bytes without options. The last four
  // bytes are the checksum and urgent pointer, left zero, so the kReached rows hold only while the
  // classifier does not verify the checksum of an answer.
  return Concat({Be16(from_port), Be16(to_port), Be32(0x11223344), Be32(ack), {0x50, flags}, Be16(65535),
                 {0, 0, 0, 0}});
}

// Only the 8-byte header is built, and its length field states `size` whatever that is. Size 7
// loses the last checksum byte, and sizes above 8, the default among them, rely on Cut to fill up
// the rest.
Bytes UdpAnswer(uint16_t from_port = kUdpPort, uint16_t to_port = kSourcePort, size_t size = 12) {
  return Cut(Concat({Be16(from_port), Be16(to_port), Be16(static_cast<uint32_t>(size)), {0, 0}}), size);
}

// An RFC 4884 extension structure with one object and a valid checksum.
Bytes Extension(bool valid = true) {
  // A 4-byte header (version 2 in the high nibble, checksum in bytes 2 and 3) and one object whose
  // length field, 8, counts its own 4-byte header and 4 bytes of data. The checksum must still be
  // zero when the sum is taken.
  Bytes extension = {0x20, 0, 0, 0, 0, 8, 2, 1, 0, 0, 0, 5};
  uint32_t sum = 0;
  // Reads two bytes a step, so the structure must keep an even number of bytes.
  for (size_t i = 0; i < extension.size(); i += 2) sum += static_cast<uint32_t>(extension[i] << 8 | extension[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The words add up to 0x220e, so the valid checksum is 0xddf1. Flipping bits with 0x5a gives
  // 0xddab, which no longer verifies, while the rest of the structure stays the same.
  const uint16_t checksum = static_cast<uint16_t>(~sum ^ (valid ? 0 : 0x5a));
  extension[2] = static_cast<uint8_t>(checksum >> 8);
  extension[3] = static_cast<uint8_t>(checksum);
  return extension;
}

// One row of the table: a message, the socket it arrived on and the address it came from, judged
// against the probe in `mark`. A row with kNone says the message must not be credited to that
// probe.
struct AnswerCase {
  std::string name;
  ReceivedOn socket;
  Bytes message;  // as the socket delivers it, an IPv4 header stripped
  IpAddress sender;
  TransportMark mark;
  TransportAnswer expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of a dump of the struct's bytes. It has to stay in the namespace of AnswerCase.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// An ICMP error whose quote an RFC 4884 extension cuts after the IPv4
// header and the ports. Read on past the cut, the extension header would
// pass for the sequence (0x2000, then its checksum), so only the cut keeps
// it from matching. With an invalid checksum the bytes count as quote. The
// cut holds for destination unreachable as for time exceeded.
AnswerCase CutQuoteCase(bool valid_extension, bool unreachable) {
  const Bytes extension = Extension(valid_extension);
  TransportMark mark = TcpMark(false);
  // The tag is made equal to the first four bytes of the extension, 0x2000ddf1 when valid and
  // 0x2000ddab when not. Those bytes follow directly after the quoted ports, just where the
  // sequence number would stand.
  mark.tag = static_cast<uint32_t>(0x2000) << 16 | static_cast<uint32_t>(extension[2] << 8 | extension[3]);
  const std::string what = unreachable ? "v4 admin prohibited" : "v4 time exceeded";
  const uint8_t type = unreachable ? icmp_type::kDestinationUnreachable4 : icmp_type::kTimeExceeded4;
  // The length of 6 counts 32-bit words: 24 bytes, that is 20 of IPv4 header and 4 of ports.
  // Honouring it leaves no sequence to compare, hence kNone; ignoring it for an invalid extension
  // makes the sequence match, hence kHop or kRefused.
  return {what + (valid_extension ? ", RFC 4884 cut leaves only the ports" : ", invalid extension checksum: no cut"),
          ReceivedOn::kIcmp, IcmpError(false, type, unreachable ? kAdminProhibited4 : 0, Quote(mark, 4), 6, extension),
          kRouter4, mark,
          valid_extension ? TransportAnswer::kNone : (unreachable ? TransportAnswer::kRefused : TransportAnswer::kHop)};
}

// Most rejected rows change a single thing in a message that would otherwise match, so a failing
// row points at the check that broke. Keep that when adding rows: a row wrong in two ways would
// still pass with one of the checks gone.
std::vector<AnswerCase> AnswerCases() {
  using enum TransportAnswer;
  const ReceivedOn icmp = ReceivedOn::kIcmp, tcp = ReceivedOn::kTcp, udp = ReceivedOn::kUdp;
  std::vector<AnswerCase> cases = {CutQuoteCase(true, false), CutQuoteCase(false, false), CutQuoteCase(true, true),
                             CutQuoteCase(false, true)};
  for (bool v6 : {false, true}) {
    const std::string v = v6 ? "v6 " : "v4 ";
    const IpAddress dst = v6 ? kDst6 : kDst4, router = v6 ? kRouter6 : kRouter4;
    const IpAddress elsewhere = v6 ? kElsewhere6 : kElsewhere4, src = v6 ? kSrc6 : kSrc4;
    const TransportMark syn = TcpMark(v6), datagram = UdpMark(v6);
    const uint8_t admin_prohibited = v6 ? kAdminProhibited6 : kAdminProhibited4;
    // The families have no common code for this, so IPv4 uses host unreachable where IPv6 uses no
    // route. Both are expected to mean refused when a router sends them.
    const uint8_t no_route = v6 ? kNoRoute6 : kHostUnreachable4;
    const uint8_t port_unreachable = v6 ? kPortUnreachable6 : kPortUnreachable4;
    // Announces UDP but is placed before a TCP probe with the right ports and sequence, so only
    // the protocol field of the quoted header can give the mismatch away.
    const Bytes other_protocol_header = v6 ? Ipv6Header(IPPROTO_UDP, src, dst) : Ipv4Header(IPPROTO_UDP, src, dst);
    // Quotes of 8 and 7 bytes mark the exact limit: the TCP sequence fills bytes 4 to 7 and the
    // UDP checksum bytes 6 and 7, so a seventh byte is not enough for either. The extension rows
    // state 128 bytes as 32 words of 4 for IPv4 and 16 words of 8 for IPv6. Time exceeded gives
    // kHop even from the destination's address, whereas for destination unreachable the sender
    // decides between kReached and kRefused.
    std::vector<AnswerCase> more = {
        // Answers of the destination's TCP stack.
        {v + "SYN-ACK", tcp, TcpAnswer(kSequence + 1, kSynAck), dst, syn, kReached},
        {v + "RST+ACK of a closed port", tcp, TcpAnswer(kSequence + 1, kRstAck), dst, syn, kReached},
        {v + "RST without ACK", tcp, TcpAnswer(0, kRst), dst, syn, kNone},
        {v + "bare ACK", tcp, TcpAnswer(kSequence + 1, kAck), dst, syn, kNone},
        {v + "SYN+RST+ACK", tcp, TcpAnswer(kSequence + 1, kSynAck | kRst), dst, syn, kNone},
        {v + "SYN-ACK acknowledging the sequence itself", tcp, TcpAnswer(kSequence, kSynAck), dst, syn, kNone},
        {v + "SYN-ACK of the previous probe", tcp, TcpAnswer(kPreviousSequence + 1, kSynAck), dst, syn, kNone},
        {v + "SYN-ACK, ports not swapped", tcp, TcpAnswer(kSequence + 1, kSynAck, kSourcePort, kTcpPort), dst, syn,
         kNone},
        {v + "SYN-ACK from another port", tcp, TcpAnswer(kSequence + 1, kSynAck, 8443), dst, syn, kNone},
        {v + "SYN-ACK to another port of ours", tcp, TcpAnswer(kSequence + 1, kSynAck, kTcpPort, kSourcePort + 1), dst,
         syn, kNone},
        {v + "SYN-ACK from a router", tcp, TcpAnswer(kSequence + 1, kSynAck), router, syn, kNone},
        {v + "SYN-ACK from another host", tcp, TcpAnswer(kSequence + 1, kSynAck), elsewhere, syn, kNone},
        {v + "TCP segment of 19 bytes", tcp, Cut(TcpAnswer(kSequence + 1, kSynAck), 19), dst, syn, kNone},
        {v + "SYN-ACK read for a UDP probe", tcp, TcpAnswer(kUdpTag + 1, kSynAck, kUdpPort), dst, datagram, kNone},

        // Answers of the destination's UDP stack.
        {v + "UDP answer", udp, UdpAnswer(), dst, datagram, kReached},
        {v + "UDP answer without payload", udp, UdpAnswer(kUdpPort, kSourcePort, 8), dst, datagram, kReached},
        {v + "UDP answer of 7 bytes", udp, UdpAnswer(kUdpPort, kSourcePort, 7), dst, datagram, kNone},
        {v + "UDP answer, ports not swapped", udp, UdpAnswer(kSourcePort, kUdpPort), dst, datagram, kNone},
        {v + "UDP answer from another port", udp, UdpAnswer(5353), dst, datagram, kNone},
        {v + "UDP answer from another host", udp, UdpAnswer(), elsewhere, datagram, kNone},
        {v + "UDP answer read for a TCP probe", udp, UdpAnswer(kTcpPort), dst, syn, kNone},

        // A router's time-exceeded message names the hop.
        {v + "time exceeded quoting the whole SYN", icmp, TimeExceeded(v6, Quote(syn)), router, syn, kHop},
        {v + "time exceeded quoting 8 bytes of the SYN", icmp, TimeExceeded(v6, Quote(syn, 8)), router, syn, kHop},
        {v + "time exceeded quoting 7 bytes of the SYN", icmp, TimeExceeded(v6, Quote(syn, 7)), router, syn, kNone},
        {v + "time exceeded quoting the whole UDP probe", icmp, TimeExceeded(v6, Quote(datagram)), router, datagram,
         kHop},
        {v + "time exceeded quoting 8 bytes of the UDP probe", icmp, TimeExceeded(v6, Quote(datagram, 8)), router,
         datagram, kHop},
        {v + "time exceeded quoting 7 bytes of the UDP probe", icmp, TimeExceeded(v6, Quote(datagram, 7)), router,
         datagram, kNone},
        {v + "time exceeded, RFC 4884 extension after a 128-byte quote", icmp,
         TimeExceeded(v6, Cut(Quote(syn), 128), v6 ? 16 : 32, Extension()), router, syn, kHop},
        {v + "time exceeded, RFC 4884 extension after a UDP quote", icmp,
         TimeExceeded(v6, Cut(Quote(datagram), 128), v6 ? 16 : 32, Extension()), router, datagram, kHop},
        {v + "time exceeded from the destination's address", icmp, TimeExceeded(v6, Quote(syn, 8)), dst, syn, kHop},
        {v + "time exceeded, SYN of the previous probe", icmp,
         TimeExceeded(v6, Quote(syn.flow, kPreviousSequence, 8)), router, syn, kNone},
        {v + "time exceeded, UDP probe of another tag", icmp, TimeExceeded(v6, Quote(datagram.flow, kOtherUdpTag)),
         router, datagram, kNone},
        {v + "time exceeded, quoted datagram sent elsewhere", icmp,
         TimeExceeded(v6, Quote(TcpFlow(v6, &elsewhere), kSequence)), router, syn, kNone},
        {v + "time exceeded, quoted datagram from another source", icmp,
         TimeExceeded(v6, Concat({v6 ? Ipv6Header(IPPROTO_TCP, elsewhere, dst) : Ipv4Header(IPPROTO_TCP, elsewhere, dst),
                                  Probe(syn.flow, kSequence)})),
         router, syn, kNone},
        {v + "time exceeded quoting another protocol with our ports and tag", icmp,
         TimeExceeded(v6, Concat({other_protocol_header, Probe(syn.flow, kSequence)})), router, syn, kNone},
        {v + "time exceeded quoting the UDP probe, judged for a SYN", icmp, TimeExceeded(v6, Quote(datagram)), router,
         syn, kNone},
        {v + "time exceeded, other source port", icmp,
         TimeExceeded(v6, Quote(Flow{src, dst, TransportProtocol::kTcp, kSourcePort + 1, kTcpPort}, kSequence)),
         router, syn, kNone},
        {v + "time exceeded, other destination port", icmp,
         TimeExceeded(v6, Quote(Flow{src, dst, TransportProtocol::kUdp, kSourcePort, 54}, kUdpTag)), router, datagram,
         kNone},

        // Destination unreachable: refused by a router, reached from the
        // destination itself.
        {v + "admin prohibited by a router", icmp, Unreachable(v6, admin_prohibited, Quote(syn, 8)), router, syn,
         kRefused},
        {v + "no route at a router", icmp, Unreachable(v6, no_route, Quote(datagram)), router, datagram, kRefused},
        {v + "port unreachable from the destination", icmp, Unreachable(v6, port_unreachable, Quote(datagram)), dst,
         datagram, kReached},
        {v + "port unreachable from the destination for a SYN", icmp, Unreachable(v6, port_unreachable, Quote(syn)),
         dst, syn, kReached},
        {v + "port unreachable, UDP probe of another tag", icmp,
         Unreachable(v6, port_unreachable, Quote(datagram.flow, kOtherUdpTag)), dst, datagram, kNone},
        {v + "admin prohibited, quoted datagram sent elsewhere", icmp,
         Unreachable(v6, admin_prohibited, Quote(TcpFlow(v6, &elsewhere), kSequence)), router, syn, kNone},
        {v + "unreachable quoting 7 bytes", icmp, Unreachable(v6, admin_prohibited, Quote(syn, 7)), router, syn,
         kNone},
        {v + "parameter problem quoting the SYN", icmp, IcmpError(v6, v6 ? 4 : 12, 0, Quote(syn)), router, syn, kNone},
        {v + "ICMP message of 3 bytes", icmp, {v6 ? icmp_type::kTimeExceeded6 : icmp_type::kTimeExceeded4, 0, 0},
         router, syn, kNone},
        {v + "time exceeded without a quote", icmp, TimeExceeded(v6, {}), router, syn, kNone},
    };
    cases.insert(cases.end(), more.begin(), more.end());
  }
  // The rows below depend on one family's header. The fourth argument of Ipv4Header is the header
  // length in words: 7 moves the ports to byte 28, 4 is below the minimum of 5, and 15 claims 60
  // bytes in a quote of 40. The fragment value 0x2003 is an offset of 3 units, 24 bytes into the
  // datagram, where no TCP header begins. For IPv6 a length of 4 words is 32 bytes, short of the
  // 40-byte header.
  const TransportMark syn4 = TcpMark(false), syn6 = TcpMark(true);
  std::vector<AnswerCase> versioned = {
      {"v4 time exceeded, quoted header with options", ReceivedOn::kIcmp,
       TimeExceeded(false, Concat({Ipv4Header(IPPROTO_TCP, kSrc4, kDst4, 7), Probe(syn4.flow, kSequence)})), kRouter4,
       syn4, TransportAnswer::kHop},
      {"v4 time exceeded, quoted header length below 20", ReceivedOn::kIcmp,
       TimeExceeded(false, Concat({Ipv4Header(IPPROTO_TCP, kSrc4, kDst4, 4), Probe(syn4.flow, kSequence)})), kRouter4,
       syn4, TransportAnswer::kNone},
      {"v4 time exceeded, quoted header longer than the quote", ReceivedOn::kIcmp,
       TimeExceeded(false, Cut(Ipv4Header(IPPROTO_TCP, kSrc4, kDst4, 15), 40)), kRouter4, syn4,
       TransportAnswer::kNone},
      {"v4 time exceeded, quoting a later fragment", ReceivedOn::kIcmp,
       TimeExceeded(false, Concat({Ipv4Header(IPPROTO_TCP, kSrc4, kDst4, 5, 0x2003), Probe(syn4.flow, kSequence)})),
       kRouter4, syn4, TransportAnswer::kNone},
      {"v4 time exceeded, quoting an IPv6 header", ReceivedOn::kIcmp,
       TimeExceeded(false, Concat({Ipv6Header(IPPROTO_TCP, kSrc6, kDst6), Probe(syn4.flow, kSequence)})), kRouter4,
       syn4, TransportAnswer::kNone},
      {"v6 time exceeded, quote behind a hop-by-hop extension header", ReceivedOn::kIcmp,
       TimeExceeded(true, Concat({Ipv6Header(0, kSrc6, kDst6), {IPPROTO_TCP, 0, 1, 4, 0, 0, 0, 0},
                                  Probe(syn6.flow, kSequence)})),
       kRouter6, syn6, TransportAnswer::kNone},
      {"v6 time exceeded, RFC 4884 cut inside the quoted IPv6 header", ReceivedOn::kIcmp,
       TimeExceeded(true, Cut(Quote(syn6), 32), 4, Extension()), kRouter6, syn6, TransportAnswer::kNone},
      {"v6 packet too big quoting the SYN", ReceivedOn::kIcmp, IcmpError(true, 2, 0, Quote(syn6)), kRouter6, syn6,
       TransportAnswer::kNone},
      {"v6 IPv4 time-exceeded type", ReceivedOn::kIcmp, IcmpError(true, icmp_type::kTimeExceeded4, 0, Quote(syn6)),
       kRouter6, syn6, TransportAnswer::kNone},
  };
  cases.insert(cases.end(), versioned.begin(), versioned.end());
  return cases;
}

class TransportAnswerTable : public testing::TestWithParam<AnswerCase> {};

// Runs once a row and checks two paths against each other: the classifier, which knows the probe,
// and the key, which is drawn from the message alone. If they disagreed, an answer could be valid
// and yet never be matched to its probe.
TEST_P(TransportAnswerTable, ClassifiesAndKeysAgree) {
  const AnswerCase& c = GetParam();
  EXPECT_EQ(ClassifyTransportAnswer(c.socket, c.message, c.sender, c.mark), c.expected);
  // The demultiplexer's key of every answer fits the probe it answers.
  if (c.expected != TransportAnswer::kNone) {
    // The row has no version field, so it is taken from the probe's destination. Rows with kNone
    // are left out because a key may well exist for them, as for a quote of the previous probe.
    const IcmpVersion version = c.mark.flow.destination.family == AF_INET6 ? IcmpVersion::kV6 : IcmpVersion::kV4;
    std::optional<TransportAnswerKey> key = TransportAnswerKeyOf(version, c.socket, c.message);
    // Must be an ASSERT, since the next lines dereference the key.
    ASSERT_TRUE(key);
    EXPECT_TRUE(KeyFits(*key, c.mark));
    // A TCP answer gives the tag back through its acknowledgement number and an ICMP error through
    // its quote; a UDP answer holds only the ports, so its key must leave the tag empty.
    EXPECT_EQ(key->tag.has_value(), c.socket != ReceivedOn::kUdp) << "only a UDP answer carries no tag";
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, TransportAnswerTable, testing::ValuesIn(AnswerCases()),
                         [](const testing::TestParamInfo<AnswerCase>& info) {
                           std::string name;
                           // GoogleTest allows only letters, digits and underscores here, so "v4
                           // SYN-ACK" becomes "v4_SYN_ACK". Names must stay distinct after this,
                           // because duplicates abort the run. The cast is needed as isalnum is
                           // undefined for negative char values.
                           for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Keys are written from the prober's side: the answer's destination port comes first, as the
// probe's source port, and a TCP acknowledgement is taken back by one to the sequence that was
// sent.
TEST(TransportAnswerKey, NamesTheProbeAsItWasSent) {
  const TransportMark syn = TcpMark(false);
  EXPECT_EQ(TransportAnswerKeyOf(IcmpVersion::kV4, ReceivedOn::kTcp, TcpAnswer(kSequence + 1, kSynAck)),
            (TransportAnswerKey{TransportProtocol::kTcp, kSourcePort, kTcpPort, kSequence}));
  // Without the ACK flag the acknowledgement number means nothing, so there is no sequence to
  // recover and no key.
  EXPECT_EQ(TransportAnswerKeyOf(IcmpVersion::kV4, ReceivedOn::kTcp, TcpAnswer(0, kRst)), std::nullopt);
  EXPECT_EQ(TransportAnswerKeyOf(IcmpVersion::kV6, ReceivedOn::kUdp, UdpAnswer()),
            (TransportAnswerKey{TransportProtocol::kUdp, kSourcePort, kUdpPort, std::nullopt}));
  EXPECT_EQ(TransportAnswerKeyOf(IcmpVersion::kV6, ReceivedOn::kIcmp, TimeExceeded(true, Quote(UdpMark(true), 8))),
            (TransportAnswerKey{TransportProtocol::kUdp, kSourcePort, kUdpPort, kUdpTag}));
  // A key does not judge: the previous probe's quote keys to that probe.
  EXPECT_EQ(TransportAnswerKeyOf(IcmpVersion::kV4, ReceivedOn::kIcmp,
                                 TimeExceeded(false, Quote(syn.flow, kPreviousSequence))),
            (TransportAnswerKey{TransportProtocol::kTcp, kSourcePort, kTcpPort, kPreviousSequence}));
  // ICMP type 0 is an echo reply, not an error. The bytes after its header look like a perfect
  // quote, but the type alone must rule out a key.
  EXPECT_EQ(TransportAnswerKeyOf(IcmpVersion::kV4, ReceivedOn::kIcmp, IcmpError(false, 0, 0, Quote(syn))), std::nullopt);
}

// ---- the builders, checked against a checksum computed here ----

// RFC 768 / RFC 793 / RFC 8200: the 16-bit ones' complement sum of the
// pseudo-header and the segment, folded, as a plain loop over words.
uint16_t SumWithPseudoHeader(const Flow& flow, const Bytes& segment) {
  // Returns the sum itself, not its complement. A segment that carries its right checksum
  // therefore gives 0xffff, and callers compare against that.
  const bool v6 = flow.destination.family == AF_INET6;
  const uint8_t protocol = ProtocolOf(flow);
  Bytes pseudo = Concat({AddressBytes(flow.source), AddressBytes(flow.destination)});
  if (v6) {
    // IPv6 uses a 32-bit length, three zero bytes and the protocol; IPv4 below uses a zero byte,
    // the protocol and a 16-bit length. Both take the length from the unpadded segment.
    pseudo = Concat({pseudo, Be32(static_cast<uint32_t>(segment.size())), {0, 0, 0, protocol}});
  } else {
    pseudo = Concat({pseudo, {0, protocol}, Be16(static_cast<uint32_t>(segment.size()))});
  }
  Bytes all = Concat({pseudo, segment});
  // An odd byte counts as the high half of a last word. The zero is added after the length was
  // written, so it does not change the length.
  if (all.size() % 2) all.push_back(0);
  uint64_t sum = 0;
  for (size_t i = 0; i < all.size(); i += 2) sum += static_cast<uint64_t>(all[i]) << 8 | all[i + 1];
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

TEST(EncodeTcpSyn, LaysOutTheHeaderAndTheMssOption) {
  const Bytes syn = *EncodeTcpSyn(TcpFlow(false), kSequence);
  ASSERT_EQ(syn.size(), kTcpSynSize);
  // 0x60 is a data offset of six words, 24 bytes, which covers the 4-byte option: kind 2, length
  // 4, value 1460. 0x02 is the SYN flag alone.
  const Bytes expected_without_checksum =
      Concat({Be16(kSourcePort), Be16(kTcpPort), Be32(kSequence), Be32(0), {0x60, 0x02}, Be16(65535), {0, 0},
              Be16(0), {2, 4}, Be16(1460)});
  Bytes checksum_cleared = syn;
  // Bytes 16 and 17 hold the checksum. It is cleared so that this test compares the layout only;
  // the next test covers the value.
  checksum_cleared[16] = checksum_cleared[17] = 0;
  EXPECT_EQ(checksum_cleared, expected_without_checksum);
}

TEST(EncodeTcpSyn, ChecksumCoversThePseudoHeader) {
  for (bool v6 : {false, true}) {
    // The extremes put all-zero and all-one words into the sum, where a mistake in folding the
    // carries would show.
    for (uint32_t sequence : {0u, 1u, kSequence, 0xffffffffu}) {
      const Flow flow = TcpFlow(v6);
      const Bytes syn = *EncodeTcpSyn(flow, sequence);
      // A segment holding its right checksum sums to 0xffff (ones' complement zero).
      EXPECT_EQ(SumWithPseudoHeader(flow, syn), 0xffff) << (v6 ? "v6 " : "v4 ") << sequence;
      // The other source address would have needed another checksum.
      Flow moved = flow;
      // Guards against a checksum taken over the segment alone. It needs a replacement address
      // whose words sum differently from the source's, or a correct encoder would fail here too.
      moved.source = v6 ? kElsewhere6 : kElsewhere4;
      EXPECT_NE(SumWithPseudoHeader(moved, syn), 0xffff);
    }
  }
}

TEST(EncodeUdpProbe, ChecksumIsTheTagForEveryUsableTag) {
  for (bool v6 : {false, true}) {
    const Flow flow = UdpFlow(v6);
    // Tries the whole range, since each tag needs its own payload to balance the sum. The checks
    // inside are ASSERTs so that a broken encoder stops at the first tag instead of reporting
    // thousands.
    for (uint32_t tag = kMinUdpTag; tag <= kMaxUdpTag; ++tag) {
      std::optional<Bytes> datagram = EncodeUdpProbe(flow, static_cast<uint16_t>(tag));
      ASSERT_TRUE(datagram);
      ASSERT_EQ(datagram->size(), kUdpProbeSize);
      // Bytes 6 and 7 are the checksum field. This line shows that it equals the tag, the next
      // that it is also correct for the datagram; either one alone could hold for a wrong encoder.
      ASSERT_EQ((*datagram)[6] << 8 | (*datagram)[7], static_cast<int>(tag)) << tag;
      ASSERT_EQ(SumWithPseudoHeader(flow, *datagram), 0xffff) << (v6 ? "v6 " : "v4 ") << tag;
    }
    // Ports, length, then only the steering bytes differ between tags.
    const Bytes one = *EncodeUdpProbe(flow, 1);
    EXPECT_EQ(Bytes(one.begin(), one.begin() + 6), Concat({Be16(kSourcePort), Be16(kUdpPort), Be16(kUdpProbeSize)}));
  }
}

// In UDP a checksum field of 0 means that none was computed, and a computed 0 is sent as 0xffff,
// so neither value can serve as a tag. The neighbours 1 and 0xfffe pin both ends of the usable
// range.
TEST(EncodeUdpProbe, RefusesTagsTheWireCannotCarry) {
  EXPECT_FALSE(EncodeUdpProbe(UdpFlow(false), 0));
  EXPECT_FALSE(EncodeUdpProbe(UdpFlow(true), 0xffff));
  EXPECT_FALSE(IsUsableUdpTag(0));
  EXPECT_FALSE(IsUsableUdpTag(0xffff));
  EXPECT_TRUE(IsUsableUdpTag(1));
  EXPECT_TRUE(IsUsableUdpTag(0xfffe));
}

TEST(EncodeTransportProbe, RefuseAFlowOfAnotherProtocolOrMixedFamilies) {
  EXPECT_FALSE(EncodeTcpSyn(UdpFlow(false), kSequence));
  EXPECT_FALSE(EncodeUdpProbe(TcpFlow(false), kUdpTag));
  // An IPv6 source with an IPv4 destination. The protocol is switched before the UDP encoder is
  // tried, so that the refusal comes from the families and not from the protocol.
  Flow mixed = TcpFlow(false);
  mixed.source = kSrc6;
  EXPECT_FALSE(EncodeTcpSyn(mixed, kSequence));
  mixed.protocol = TransportProtocol::kUdp;
  EXPECT_FALSE(EncodeUdpProbe(mixed, kUdpTag));
  // An IPv4-mapped source is not an IPv4 address on the wire.
  Flow mapped = TcpFlow(false);
  mapped.source = Ip("::ffff:203.0.113.5");
  EXPECT_FALSE(EncodeTcpSyn(mapped, kSequence));
}

}  // namespace
