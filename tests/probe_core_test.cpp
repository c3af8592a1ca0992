// The probe core: the request each protocol puts on the wire, and a table
// of crafted messages judged for a waiting probe of every protocol, each
// answer also filed by a demultiplexer's key under the flow it answers and
// let through by the kernel filters of the socket it comes in on.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "packet/flow_port.h"
#include "packet/icmp_filter.h"
#include "packet/icmp_packet.h"
#include "packet/ip_address.h"
#include "packet/probe_core.h"
#include "packet/transport_filter.h"
#include "packet/transport_packet.h"
#include "probing/probe_flow.h"
#include "support/bpf_interpreter.h"
#include "support/packet_bytes.h"
#include "support/transport_bytes.h"

namespace {

// Checks how the probe core builds requests, judges answers and files them, using messages crafted
// in memory, with no socket opened. ProbeOf makes a probe, BuildRequest turns it into wire bytes,
// and the small makers below wrap or alter those bytes into quotes, replies and errors. Cases
// collects them into one table, and the parameterized test passes each row through Judge and, when
// an answer is expected, through KeyOfAnswer and the filters from FiltersOf. The remaining tests
// stand alone: they compare requests with the encoders, and check sockets, keys, header stripping
// and the values derived for a flow.
constexpr uint16_t kIdentifier = 0x4d2e;
constexpr uint16_t kSequence = 0x81f0;
constexpr uint16_t kSourcePort = 61234;
// Expected results of DefaultFlowSourcePort for kDst4 with TCP port 443 and for kDst6 with UDP
// port 33434. They are written out rather than computed, so a change to the derivation fails the
// test.
constexpr uint16_t kPinnedTcp4 = 61890, kPinnedUdp6 = 61797;
constexpr uint16_t kFlowChecksum = 0xc0de;

uint16_t PortOf(ProbeProtocol protocol) { return protocol == ProbeProtocol::kTcp ? 443 : 33434; }

// Fills only the fields that tell flows of the protocol apart: ports for TCP and UDP, a checksum
// for ICMP. Two calls that differ only in `sequence` give two probes of one flow, which the "next
// probe" cases rely on.
CoreProbe ProbeOf(ProbeProtocol protocol, bool v6, uint16_t sequence = kSequence) {
  ProbeFlow flow;
  flow.protocol = protocol;
  flow.version = v6 ? IcmpVersion::kV6 : IcmpVersion::kV4;
  flow.source = v6 ? kSrc6 : kSrc4;
  flow.destination = v6 ? kDst6 : kDst4;
  flow.identifier = kIdentifier;
  if (protocol != ProbeProtocol::kIcmp) {
    flow.source_port = kSourcePort;
    flow.destination_port = PortOf(protocol);
  } else {
    flow.checksum = kFlowChecksum;
  }
  return CoreProbe{flow, sequence};
}

// The transport flow a tcp or udp probe travels on, for the packet makers.
Flow TransportFlowOf(const CoreProbe& probe) {
  const ProbeFlow& flow = probe.flow;
  return Flow{flow.source, flow.destination,
              flow.protocol == ProbeProtocol::kTcp ? TransportProtocol::kTcp : TransportProtocol::kUdp,
              flow.source_port, flow.destination_port};
}

// What the probe's own request quotes as: its IP header and its request.
Bytes QuoteOf(const CoreProbe& probe, size_t transport_bytes = 64) {
  const bool v6 = probe.flow.version == IcmpVersion::kV6;
  Bytes request = BuildRequest(probe);
  // Cuts the quote as a router may, and never pads a request that is already shorter. Eight bytes
  // still hold what the verdict needs: the ports and sequence number of TCP, the ports and
  // checksum of UDP, the identifier and sequence of an echo.
  if (transport_bytes < request.size()) request.resize(transport_bytes);
  // Starts from the ICMP number of the family, since ICMPv6 has one of its own; the two lines
  // below replace it for TCP and UDP, whose numbers are the same in both families.
  uint8_t protocol = v6 ? uint8_t{IPPROTO_ICMPV6} : uint8_t{IPPROTO_ICMP};
  if (probe.flow.protocol == ProbeProtocol::kTcp) protocol = IPPROTO_TCP;
  if (probe.flow.protocol == ProbeProtocol::kUdp) protocol = IPPROTO_UDP;
  return Concat({v6 ? Ipv6Header(protocol, probe.flow.source, probe.flow.destination)
                    : Ipv4Header(protocol, probe.flow.source, probe.flow.destination),
                 request});
}

// Changes only the type byte of the request. Identifier, sequence, checksum field and payload stay
// as sent, so a reply made from a probe with one altered field differs from the right reply
// because of that field alone.
Bytes EchoReply(const CoreProbe& probe) {
  Bytes reply = BuildRequest(probe);
  reply[0] = probe.flow.version == IcmpVersion::kV6 ? icmp_type::kEchoReply6 : icmp_type::kEchoReply4;
  return reply;
}

// The destination's TCP answer to `probe`: ports swapped, ack = the SYN's
// sequence number + 1.
Bytes TcpAnswer(const CoreProbe& probe, uint8_t flags) {
  // Identifier in the high half, sequence in the low: 0x4d2e and 0x81f0 give 0x4d2e81f0. The cast
  // comes before the shift so that identifiers from 0x8000 up are also shifted as unsigned values.
  const uint32_t sequence = static_cast<uint32_t>(probe.flow.identifier) << 16 | probe.sequence;
  return TcpAnswerSegment(probe.flow.destination_port, probe.flow.source_port, sequence, 0x11223344, flags);
}

// Only the ports of the probe go into the datagram, so the answers to two probes of one flow are
// the same bytes. That is why the table has no UDP row for an answer to the next probe, while TCP
// has one.
Bytes UdpAnswer(const CoreProbe& probe) {
  return UdpAnswerDatagram(probe.flow.destination_port, probe.flow.source_port);
}

// One row of the table: a message, where it came in and from whom, and the verdict it must get for
// the waiting probe. The name also becomes the test's name, so it has to stay unique.
struct ProbeCoreCase {
  std::string name;
  CoreProbe waiting;  // the probe the message is judged for
  ReceivedOn socket;
  Bytes message;  // as MessageOf gives it
  IpAddress sender;
  ProbeVerdict expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing row;
// without it the struct would be dumped as raw bytes.
void PrintTo(const ProbeCoreCase& c, std::ostream* os) { *os << c.name; }

const char* Name(ProbeProtocol protocol) { return ProbeProtocolName(protocol); }

// Builds the same 38 rows for IPv4 and for IPv6, 76 in all: 9 for the echo, 10 common rows for
// each of TCP and UDP, 6 more for TCP and 3 more for UDP. Most rejected rows spoil a single
// property of a message that would otherwise be accepted, so a failure points at the check
// concerned.
std::vector<ProbeCoreCase> Cases() {
  using enum ProbeVerdict;
  std::vector<ProbeCoreCase> cases;
  for (bool v6 : {false, true}) {
    const std::string v = v6 ? "v6 " : "v4 ";
    const IpAddress dst = v6 ? kDst6 : kDst4, router = v6 ? kRouter6 : kRouter4;
    const uint8_t admin_prohibited = v6 ? kAdminProhibited6 : kAdminProhibited4;
    const uint8_t port_unreachable = v6 ? kPortUnreachable6 : kPortUnreachable4;

    // The echo probe, judged exactly as it always was.
    const CoreProbe echo = ProbeOf(ProbeProtocol::kIcmp, v6);
    const CoreProbe next_echo = ProbeOf(ProbeProtocol::kIcmp, v6, kSequence + 1);
    // Same sequence and checksum as the waiting echo, but identifier 0x4d2f: a quote of it must be
    // refused on the identifier alone.
    CoreProbe other_run = echo;
    other_run.flow.identifier = kIdentifier + 1;
    // Here identifier and sequence both match and only the checksum differs, 0xc0df against
    // 0xc0de. Matching the first two is therefore not enough for an echo reply.
    CoreProbe other_flow = echo;
    other_flow.flow.checksum = kFlowChecksum + 1;
    cases.insert(
        cases.end(),
        {
            {v + "icmp echo reply of the destination", echo, ReceivedOn::kIcmp, EchoReply(echo), dst, kReached},
            {v + "icmp time exceeded quoting the request", echo, ReceivedOn::kIcmp, TimeExceeded(v6, QuoteOf(echo)),
             router, kHop},
            {v + "icmp time exceeded quoting only 8 bytes of the request", echo, ReceivedOn::kIcmp,
             TimeExceeded(v6, QuoteOf(echo, 8)), router, kHop},
            {v + "icmp echo reply of the next probe", echo, ReceivedOn::kIcmp, EchoReply(next_echo), dst, kNone},
            {v + "icmp echo reply of a probe of another checksum", echo, ReceivedOn::kIcmp, EchoReply(other_flow), dst,
             kNone},
            {v + "icmp time exceeded quoting another run's request", echo, ReceivedOn::kIcmp,
             TimeExceeded(v6, QuoteOf(other_run)), router, kNone},
            {v + "icmp echo reply from a router", echo, ReceivedOn::kIcmp, EchoReply(echo), router, kNone},
            {v + "icmp admin prohibited is never a refusal of an echo", echo, ReceivedOn::kIcmp,
             Unreachable(v6, admin_prohibited, QuoteOf(echo)), router, kNone},
            {v + "icmp echo reply read on a TCP socket", echo, ReceivedOn::kTcp, EchoReply(echo), dst, kNone},
        });

    for (ProbeProtocol protocol : {ProbeProtocol::kTcp, ProbeProtocol::kUdp}) {
      const std::string p = v + Name(protocol) + " ";
      const bool tcp = protocol == ProbeProtocol::kTcp;
      // The socket on which the destination's direct answers arrive. Errors from routers come in
      // on the ICMP socket whatever the protocol of the probe.
      const ReceivedOn own = tcp ? ReceivedOn::kTcp : ReceivedOn::kUdp;
      const CoreProbe probe = ProbeOf(protocol, v6);
      // The flow is the same and only the sequence moves on. In a quote this shows in the TCP
      // sequence number or in the UDP checksum, so those fields must be compared as well as the
      // ports.
      const CoreProbe next = ProbeOf(protocol, v6, kSequence + 1);
      CoreProbe other_port = probe;
      // 8443 is neither 443 nor 33434, so it differs from the probe's port in both passes of the
      // loop.
      other_port.flow.destination_port = 8443;
      CoreProbe other_source_port = probe;
      other_source_port.flow.source_port = kSourcePort + 1;
      CoreProbe other_protocol = ProbeOf(tcp ? ProbeProtocol::kUdp : ProbeProtocol::kTcp, v6);
      // Takes over the probe's destination port; the source port is already shared. Otherwise the
      // ports would give the quote away, and the row would not show that the protocol itself is
      // checked.
      other_protocol.flow.destination_port = probe.flow.destination_port;
      // Rows that hold for TCP and UDP alike. The last one is a genuine answer from the right
      // sender, refused only because it was read on the other protocol's socket.
      cases.insert(cases.end(), {
                                    {p + "time exceeded quoting the probe", probe, ReceivedOn::kIcmp,
                                     TimeExceeded(v6, QuoteOf(probe)), router, kHop},
                                    {p + "time exceeded quoting only 8 bytes of the probe", probe, ReceivedOn::kIcmp,
                                     TimeExceeded(v6, QuoteOf(probe, 8)), router, kHop},
                                    {p + "admin prohibited from a router", probe, ReceivedOn::kIcmp,
                                     Unreachable(v6, admin_prohibited, QuoteOf(probe)), router, kRefused},
                                    {p + "admin prohibited quoting 8 bytes", probe, ReceivedOn::kIcmp,
                                     Unreachable(v6, admin_prohibited, QuoteOf(probe, 8)), router, kRefused},
                                    {p + "port unreachable from the destination", probe, ReceivedOn::kIcmp,
                                     Unreachable(v6, port_unreachable, QuoteOf(probe)), dst, kReached},
                                    {p + "time exceeded quoting the next probe", probe, ReceivedOn::kIcmp,
                                     TimeExceeded(v6, QuoteOf(next)), router, kNone},
                                    {p + "time exceeded quoting a probe to another port", probe, ReceivedOn::kIcmp,
                                     TimeExceeded(v6, QuoteOf(other_port)), router, kNone},
                                    {p + "time exceeded quoting another flow's probe", probe, ReceivedOn::kIcmp,
                                     TimeExceeded(v6, QuoteOf(other_source_port)), router, kNone},
                                    {p + "time exceeded quoting the other protocol's probe", probe, ReceivedOn::kIcmp,
                                     TimeExceeded(v6, QuoteOf(other_protocol)), router, kNone},
                                    {p + "answer of the destination read on the other protocol's socket", probe,
                                     tcp ? ReceivedOn::kUdp : ReceivedOn::kTcp,
                                     tcp ? TcpAnswer(probe, kSynAck) : UdpAnswer(probe), dst, kNone},
                                });
      if (tcp) {
        CoreProbe other_run = probe;
        // The identifier is the high half of the SYN's sequence number, so a SYN-ACK to this probe
        // acknowledges a number 65536 higher than the waiting probe expects, although addresses
        // and ports agree.
        other_run.flow.identifier = kIdentifier + 1;
        // A RST-ACK counts as reached just like a SYN-ACK, since a closed port also proves that
        // the destination answered. The refused rows vary the acknowledged number, the sender and
        // the port in turn.
        cases.insert(cases.end(),
                     {
                         {p + "SYN-ACK of the open port", probe, own, TcpAnswer(probe, kSynAck), dst, kReached},
                         {p + "RST-ACK of the closed port", probe, own, TcpAnswer(probe, kRstAck), dst, kReached},
                         {p + "SYN-ACK to the next probe", probe, own, TcpAnswer(next, kSynAck), dst, kNone},
                         {p + "SYN-ACK to another run's probe of the flow", probe, own, TcpAnswer(other_run, kSynAck),
                          dst, kNone},
                         {p + "SYN-ACK from a router", probe, own, TcpAnswer(probe, kSynAck), router, kNone},
                         {p + "SYN-ACK from another port", probe, own, TcpAnswer(other_port, kSynAck), dst, kNone},
                     });
      } else {
        // With no number in the datagram to compare, the verdict can rest only on the socket, the
        // sender and the ports; the two refused rows break the port and the sender.
        cases.insert(cases.end(), {
                                      {p + "datagram of the destination", probe, own, UdpAnswer(probe), dst, kReached},
                                      {p + "datagram from another port", probe, own, UdpAnswer(other_port), dst, kNone},
                                      {p + "datagram from a router", probe, own, UdpAnswer(probe), router, kNone},
                                  });
      }
    }
  }
  return cases;
}

class ProbeCoreTable : public testing::TestWithParam<ProbeCoreCase> {};

// The kernel filters of the socket the message comes in on, for a socket
// of the probe's own and for one that every run shares (whose ICMP socket
// has no program, only a type filter that passes every answer Judge takes).
std::vector<std::vector<sock_filter>> FiltersOf(const CoreProbe& probe, ReceivedOn socket) {
  const ProbeFlow& flow = probe.flow;
  if (flow.protocol == ProbeProtocol::kIcmp) {
    // An echo is answered on the ICMP socket alone, so for any other socket there is no filter to
    // try.
    if (socket != ReceivedOn::kIcmp) return {};
    return {ProbeAnswerFilter(flow.version, flow.identifier)};
  }
  const TransportProtocol protocol = TransportFlowOf(probe).protocol;
  if (socket == ReceivedOn::kIcmp) {
    // The same port given twice makes a range of one, which is the filter for a socket serving a
    // single flow.
    return {QuotedProbeFilter(flow.version, protocol, flow.source_port, flow.source_port)};
  }
  // The first filter admits only this flow's port, the second the whole range shared by all runs.
  // kSourcePort has to lie in that range, or the second would drop the accepted answers of the
  // table.
  return {TransportAnswerFilter(flow.version, protocol, flow.source_port, flow.source_port),
          TransportAnswerFilter(flow.version, protocol, kFirstFlowSourcePort, 65535)};
}

TEST_P(ProbeCoreTable, JudgesTheMessageFilesItUnderItsFlowAndTheKernelLetsEveryAnswerThrough) {
  const ProbeCoreCase& c = GetParam();
  // Judged for every row, including those that expect kNone; the checks further down apply to
  // accepted answers only.
  EXPECT_EQ(Judge(c.waiting, c.socket, c.message, c.sender), c.expected);
  // A refused message may still carry the flow's key or pass a filter, as an answer to the next
  // probe of the same flow can, so nothing is asked of it here.
  if (c.expected == ProbeVerdict::kNone) return;
  // A demultiplexer finds every answer under the waiting probe's key.
  EXPECT_EQ(KeyOfAnswer(c.waiting.flow.version, c.socket, c.message), KeyOf(c.waiting.flow));
  // The filters are coarser than Judge, never finer. An IPv4 socket's
  // program sees the IP header (here one with options) first.
  const bool v4 = c.waiting.flow.version == IcmpVersion::kV4;
  // The header runs from the sender to the flow's source, the way an answer travels. It names ICMP
  // for every socket, so a filter that began to test the IP protocol field would fail the TCP and
  // UDP rows here. IPv6 gets no header, because its raw sockets deliver the message without one.
  const Bytes packet =
      v4 ? Concat({Ipv4Header(IPPROTO_ICMP, c.sender, c.waiting.flow.source, 6), c.message}) : c.message;
  for (const std::vector<sock_filter>& filter : FiltersOf(c.waiting, c.socket)) {
    // A socket filter returns how many bytes to keep, and 0 drops the packet, so any other value
    // means it is let through.
    EXPECT_NE(RunFilter(filter, packet), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, ProbeCoreTable, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<ProbeCoreCase>& info) {
                           // GoogleTest wants names of letters, digits and underscores, without
                           // duplicates. "v4 icmp echo reply of the destination" becomes
                           // "v4_icmp_echo_reply_of_the_destination", so two rows that differ only
                           // in punctuation would collide.
                           std::string name;
                           for (char ch : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// The sequence is itself among the summed bytes, so the payload must change with it to bring the
// sum back to the flow's checksum. If that failed, the probes of one run would no longer look like
// one flow.
TEST(ProbeCoreRequest, EchoCarriesTheFlowsChecksumWhateverItsSequence) {
  for (bool v6 : {false, true}) {
    for (uint16_t sequence : {uint16_t{0}, kSequence, uint16_t{kSequence + 1}, uint16_t{0xffff}}) {
      const CoreProbe probe = ProbeOf(ProbeProtocol::kIcmp, v6, sequence);
      const IcmpVersion version = probe.flow.version;
      const Bytes request = BuildRequest(probe);
      // An ASSERT rather than an EXPECT: the lines below index into the request, which must first
      // be known to have the right bytes.
      ASSERT_EQ(request, EncodeEchoRequest(version, kIdentifier, sequence,
                                           MakeProbePayload(version, kIdentifier, sequence, kFlowChecksum)));
      // IPv4: the checksum field; IPv6: the sum the kernel adds the
      // pseudo-header to.
      EXPECT_EQ(v6 ? InternetChecksum(request) : static_cast<uint16_t>(request[2] << 8 | request[3]), kFlowChecksum)
          << sequence;
    }
  }
}

// An answer's acknowledgement gives back only this one number, so it has to hold both values:
// which run sent the probe and which probe of the run it was.
TEST(ProbeCoreRequest, SynCarriesIdentifierAndSequenceInItsSequenceNumber) {
  for (bool v6 : {false, true}) {
    const CoreProbe probe = ProbeOf(ProbeProtocol::kTcp, v6);
    EXPECT_EQ(BuildRequest(probe), *EncodeTcpSyn(TransportFlowOf(probe), uint32_t{kIdentifier} << 16 | kSequence));
  }
}

TEST(ProbeCoreRequest, UdpChecksumIsTheSequencesTagEvenAtTheEndsOfTheSequence) {
  for (bool v6 : {false, true}) {
    for (uint16_t sequence : {uint16_t{0}, kSequence, uint16_t{0xfffe}, uint16_t{0xffff}}) {
      const CoreProbe probe = ProbeOf(ProbeProtocol::kUdp, v6, sequence);
      const Bytes request = BuildRequest(probe);
      ASSERT_EQ(request, *EncodeUdpProbe(TransportFlowOf(probe), UdpTagOf(sequence))) << sequence;
      // Reads the checksum from bytes 6 and 7 of the encoded datagram, so the field as sent is
      // checked and not just the value UdpTagOf returned.
      EXPECT_TRUE(IsUsableUdpTag(static_cast<uint32_t>(request[6] << 8 | request[7])));
    }
  }
}

TEST(ProbeCoreRequest, ConsecutiveUdpSequencesGetDistinctTags) {
  // The counter is wider than a sequence on purpose: a uint16_t would wrap from 0xffff to 0 and
  // the loop would never end.
  for (uint32_t sequence = 0; sequence <= 0xffff; ++sequence) {
    const auto s = static_cast<uint16_t>(sequence);
    // Compares neighbours only and does not claim that all tags differ. The cast wraps the last
    // step, so 0xffff is compared with 0, as happens when a run's sequence rolls over.
    ASSERT_NE(UdpTagOf(s), UdpTagOf(static_cast<uint16_t>(s + 1))) << sequence;
    ASSERT_TRUE(IsUsableUdpTag(UdpTagOf(s))) << sequence;
  }
}

// The failure shows as an empty request, not as an error, so a caller has to check for emptiness
// before sending. The version stays IPv4 with an IPv4 destination; only the source is swapped.
TEST(ProbeCoreRequest, FlowWithAddressesOfTwoFamiliesBuildsNothing) {
  CoreProbe probe = ProbeOf(ProbeProtocol::kTcp, false);
  probe.flow.source = kSrc6;
  EXPECT_TRUE(BuildRequest(probe).empty());
  probe.flow.protocol = ProbeProtocol::kUdp;
  EXPECT_TRUE(BuildRequest(probe).empty());
}

// TCP and UDP probes need two sockets for listening, their own and the ICMP one, whereas the echo
// needs only the latter.
TEST(ProbeCoreSockets, EachProtocolSendsOnItsOwnSocketAndHearsRoutersOnIcmp) {
  struct Row {
    ProbeProtocol protocol;
    ReceivedOn sends;
    bool icmp, tcp, udp;  // listens on
  };
  for (const Row& row : {Row{ProbeProtocol::kIcmp, ReceivedOn::kIcmp, true, false, false},
                         Row{ProbeProtocol::kTcp, ReceivedOn::kTcp, true, true, false},
                         Row{ProbeProtocol::kUdp, ReceivedOn::kUdp, true, false, true}}) {
    SCOPED_TRACE(ProbeProtocolName(row.protocol));
    EXPECT_EQ(SendsOn(row.protocol), row.sends);
    EXPECT_EQ(ListensOn(row.protocol, ReceivedOn::kIcmp), row.icmp);
    EXPECT_EQ(ListensOn(row.protocol, ReceivedOn::kTcp), row.tcp);
    EXPECT_EQ(ListensOn(row.protocol, ReceivedOn::kUdp), row.udp);
  }
}

// One ICMP socket can receive errors for echo and TCP probes mixed together. The key must come
// from the quoted request inside the error, because the outer message is a time exceeded in both
// cases.
TEST(ProbeCoreKeys, EchoAndTransportAnswersOnOneIcmpSocketFallUnderTheirOwnFlows) {
  const CoreProbe echo = ProbeOf(ProbeProtocol::kIcmp, false);
  const CoreProbe syn = ProbeOf(ProbeProtocol::kTcp, false);
  const std::optional<FlowKey> echo_key =
      KeyOfAnswer(IcmpVersion::kV4, ReceivedOn::kIcmp, TimeExceeded(false, QuoteOf(echo)));
  const std::optional<FlowKey> syn_key =
      KeyOfAnswer(IcmpVersion::kV4, ReceivedOn::kIcmp, TimeExceeded(false, QuoteOf(syn)));
  EXPECT_EQ(echo_key, KeyOf(echo.flow));
  EXPECT_EQ(syn_key, KeyOf(syn.flow));
  EXPECT_NE(KeyOf(echo.flow), KeyOf(syn.flow));
  // Nothing a message could be an answer of: no key.
  EXPECT_EQ(KeyOfAnswer(IcmpVersion::kV4, ReceivedOn::kIcmp, Bytes{8, 0, 0, 0, 0, 0, 0, 0}), std::nullopt);
  // Three bytes end before both 16-bit ports are complete, so no flow can be read from them.
  EXPECT_EQ(KeyOfAnswer(IcmpVersion::kV4, ReceivedOn::kTcp, Bytes{1, 2, 3}), std::nullopt);
}

TEST(ProbeCoreMessage, StripsTheIpv4HeaderOnlyForIpv4) {
  const Bytes message = {11, 0, 0, 0};
  const Bytes datagram = Concat({Ipv4Header(IPPROTO_ICMP, kRouter4, kSrc4), message});
  // Begin and end come from two separate calls, which works only because MessageOf returns a view
  // into `datagram` and not a copy. `datagram` must therefore outlive the result.
  EXPECT_EQ(Bytes(MessageOf(IcmpVersion::kV4, datagram)->begin(), MessageOf(IcmpVersion::kV4, datagram)->end()),
            message);
  EXPECT_EQ(MessageOf(IcmpVersion::kV6, message)->size(), message.size());
  // 0x4f announces version 4 and a header of 15 words, 60 bytes, while only 2 are there. The
  // length has to be checked before the header is skipped.
  EXPECT_EQ(MessageOf(IcmpVersion::kV4, Bytes{0x4f, 0}), std::nullopt);
}

// A target's flow must not move when the daemon is upgraded or restarted:
// its paths would seem to change. The values are pinned.
TEST(DefaultFlowChecksum, IsPinnedDiffersBetweenTargetsAndIsTheSameForMappedAddresses) {
  // Worked out apart from this code: 1 + FNV-1a 64 of the address's bytes
  // and "icmp", modulo 0xfffe.
  EXPECT_EQ(DefaultFlowChecksum(kDst4), 0xdd51);
  EXPECT_EQ(DefaultFlowChecksum(kDst6), 0x1c72);
  // A mapped address names the same IPv4 target, so it must be reduced to its four bytes before
  // hashing; otherwise the spelling of the address would change the flow.
  EXPECT_EQ(DefaultFlowChecksum(Ip("::ffff:198.51.100.7")), DefaultFlowChecksum(kDst4));
  std::set<uint16_t> checksums;
  for (int i = 1; i <= 250; ++i) {
    const uint16_t checksum = DefaultFlowChecksum(Ip(("198.18.64." + std::to_string(i)).c_str()));
    EXPECT_GE(checksum, 1);
    EXPECT_LE(checksum, 0xfffe);
    checksums.insert(checksum);
  }
  // Some collisions are allowed, because the values are hashed into 65534 slots. For 250 addresses
  // about 250 * 249 / 2 / 65534, or 0.5, colliding pairs are expected, so a loss of more than five
  // points to poor spreading.
  EXPECT_GE(checksums.size(), 245u) << "targets next to each other get checksums of their own";
}

TEST(FlowEchoChecksum, AvoidsBothZerosOfOnesComplement) {
  // The values sit around the point where the modulus wraps: 0xfffd gives the highest checksum,
  // 0xfffe, and the next hash starts again at 1. Neither 0 nor 0xffff may appear, since both stand
  // for zero in ones' complement.
  for (uint64_t hash : {uint64_t{0}, uint64_t{0xfffd}, uint64_t{0xfffe}, uint64_t{0xffff}, ~uint64_t{0}}) {
    EXPECT_GE(FlowEchoChecksum(hash), 1) << hash;
    EXPECT_LE(FlowEchoChecksum(hash), 0xfffe) << hash;
  }
  EXPECT_EQ(FlowEchoChecksum(0), 1);
  EXPECT_EQ(FlowEchoChecksum(0xfffd), 0xfffe);
}

// Both engines take an icmp run's flow from here, so they send the same bytes.
TEST(ResolveProbeFlow, IcmpFlowTakesTheGivenChecksumOrTheDestinations) {
  for (const char* destination : {"198.51.100.7", "::ffff:198.51.100.7", "2001:db8::7"}) {
    SCOPED_TRACE(destination);
    // The final 0 means that no checksum was given and asks for the one derived from the
    // destination. It is free for this use because a derived checksum is never 0.
    Result<ProbeFlow> derived = ResolveProbeFlow("", destination, ProbeProtocol::kIcmp, 0, 0, kIdentifier, 0);
    ASSERT_TRUE(derived.ok()) << derived.error().message();
    EXPECT_EQ(derived.value().checksum, DefaultFlowChecksum(Ip(destination)));
    EXPECT_EQ(derived.value().identifier, kIdentifier);
    Result<ProbeFlow> given = ResolveProbeFlow("", destination, ProbeProtocol::kIcmp, 0, 0, kIdentifier, 0x1234);
    ASSERT_TRUE(given.ok());
    EXPECT_EQ(given.value().checksum, 0x1234);
  }
  // A given checksum does not spare the address its check: the destination must parse even when
  // nothing has to be derived from it.
  Result<ProbeFlow> invalid = ResolveProbeFlow("", "999.1.1.1", ProbeProtocol::kIcmp, 0, 0, kIdentifier, 0x1234);
  ASSERT_FALSE(invalid.ok());
  // The full text is compared, so rewording the message means changing this line too.
  EXPECT_EQ(invalid.error().message(), "ip: 999.1.1.1 is invalid");
}

TEST(DefaultFlowSourcePort, IsPinnedInRangeAndTheSameForMappedAddresses) {
  const uint16_t tcp4 = DefaultFlowSourcePort(kDst4, ProbeProtocol::kTcp, 443);
  EXPECT_EQ(tcp4, DefaultFlowSourcePort(Ip("::ffff:198.51.100.7"), ProbeProtocol::kTcp, 443));
  EXPECT_EQ(tcp4, kPinnedTcp4);
  EXPECT_EQ(DefaultFlowSourcePort(kDst6, ProbeProtocol::kUdp, 33434), kPinnedUdp6);
  for (uint16_t port : {uint16_t{1}, uint16_t{22}, uint16_t{443}, uint16_t{8443}, uint16_t{65535}}) {
    for (ProbeProtocol protocol : {ProbeProtocol::kTcp, ProbeProtocol::kUdp}) {
      const uint16_t chosen = DefaultFlowSourcePort(kDst6, protocol, port);
      // Only the lower bound needs a check, as a uint16_t cannot exceed 65535, the end of the
      // range.
      EXPECT_GE(chosen, kFirstFlowSourcePort);
    }
  }
  // Shows that the destination port enters the hash. Two ports may in general land on the same
  // source port; this pair does not.
  EXPECT_NE(DefaultFlowSourcePort(kDst4, ProbeProtocol::kTcp, 443),
            DefaultFlowSourcePort(kDst4, ProbeProtocol::kTcp, 22));
}

}  // namespace
