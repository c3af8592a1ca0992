// The kernel filters of the sockets that tcp and udp probes are answered
// on, run over crafted packets by a classic BPF interpreter: what they must
// keep away from a probe's socket. (That they let every answer through is
// shown over the probe core's whole table of messages, probe_core_test.)
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "packet/flow_port.h"
#include "packet/transport_filter.h"
#include "packet/transport_packet.h"
#include "support/bpf_interpreter.h"
#include "support/packet_bytes.h"
#include "support/transport_bytes.h"

namespace {

// Cases that must be refused use this port plus or minus one, so a program that compares the port
// loosely would be caught.
constexpr uint16_t kPort = 61500;

// TCP flows go to 443 and UDP flows to 33434, the same ports that Segment and Datagram answer
// from. Two flows built with one source port and different protocols therefore test the protocol
// check alone.
Flow FlowOf(bool v6, TransportProtocol protocol, uint16_t source_port = kPort) {
  return Flow{v6 ? kSrc6 : kSrc4, v6 ? kDst6 : kDst4, protocol, source_port,
              uint16_t{protocol == TransportProtocol::kTcp ? uint16_t{443} : uint16_t{33434}}};
}

// What an IPv4 raw socket's program sees: the IP header first.
Bytes Delivered(bool v6, const Bytes& message, uint8_t protocol, uint8_t ihl = 5) {
  // An IPv6 raw socket delivers no IP header, so ihl has no effect there. For IPv4 it counts
  // 32-bit words: 5 is a plain 20-byte header, 7 makes 28 bytes. The outer source is the router
  // even for TCP segments expected to pass, so the verdicts here rest on ports, types and flags,
  // not on the sender.
  return v6 ? message : Concat({Ipv4Header(protocol, kRouter4, kSrc4, ihl), message});
}

Bytes IcmpDelivered(bool v6, const Bytes& message, uint8_t ihl = 5) {
  return Delivered(v6, message, v6 ? uint8_t{IPPROTO_ICMPV6} : uint8_t{IPPROTO_ICMP}, ihl);
}

// A TCP segment or UDP datagram coming to `port`.
Bytes Segment(uint16_t port, uint8_t flags) {
  // A bare 20-byte header: the destination port is at offset 2, 0x50 gives a header length of five
  // words, and the flags are at offset 13.
  return Concat({Be16(443), Be16(port), Be32(1), Be32(2), {0x50, flags}, Be16(65535), {0, 0, 0, 0}});
}
// The length field says 8, a header with no payload.
Bytes Datagram(uint16_t port) { return Concat({Be16(33434), Be16(port), Be16(8), {0, 0}}); }

// An IPv4 quote whose header carries 4 bytes of options that hold `option`.
Bytes QuoteWithOptions(const Flow& flow, uint16_t option) {
  // Six words make a 24-byte header: the options fill bytes 20 to 23 and the real source port
  // starts at byte 24.
  Bytes header = Ipv4Header(IPPROTO_TCP, flow.source, flow.destination, 6);
  // Written in network order, as a port would be: 61500 becomes 0xF0, 0x3C. A program that took
  // the quoted header for 20 bytes would read these two bytes as the source port.
  header[20] = static_cast<uint8_t>(option >> 8);
  header[21] = static_cast<uint8_t>(option);
  return Concat({header, Probe(flow, 7)});
}

struct FilterCase {
  std::string name;
  std::vector<sock_filter> filter;
  Bytes packet;
  bool passes;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

// Nineteen cases for each family and four for IPv4 alone. Names must stay distinct, since they
// become the test names; the family prefix keeps the two passes of the loop apart.
std::vector<FilterCase> Cases() {
  const TransportProtocol tcp = TransportProtocol::kTcp, udp = TransportProtocol::kUdp;
  std::vector<FilterCase> cases;
  for (bool v6 : {false, true}) {
    const std::string v = v6 ? "v6 " : "v4 ";
    const IcmpVersion version = v6 ? IcmpVersion::kV6 : IcmpVersion::kV4;
    // Both ends of a port range are inclusive, so a program for a single port passes the same port
    // twice.
    const std::vector<sock_filter> icmp_tcp = QuotedProbeFilter(version, tcp, kPort, kPort);
    const std::vector<sock_filter> icmp_shared = QuotedProbeFilter(version, udp, kFirstFlowSourcePort, 65535);
    const std::vector<sock_filter> tcp_own = TransportAnswerFilter(version, tcp, kPort, kPort);
    const std::vector<sock_filter> tcp_shared = TransportAnswerFilter(version, tcp, kFirstFlowSourcePort, 65535);
    const std::vector<sock_filter> udp_own = TransportAnswerFilter(version, udp, kPort, kPort);
    const Flow syn = FlowOf(v6, tcp);
    const uint8_t echo_reply = v6 ? icmp_type::kEchoReply6 : icmp_type::kEchoReply4;
    // The two families number this error differently: 4 in ICMPv6, 12 in ICMPv4.
    const uint8_t parameter_problem = v6 ? 4 : 12;
    const uint8_t tcp_protocol = IPPROTO_TCP, udp_protocol = IPPROTO_UDP;
    // Most refused packets differ from an accepted one in a single respect, so a failure points at
    // one check. The cut quote keeps one byte past the IP header (41 of IPv6, 21 of IPv4), leaving
    // half a source port; a classic BPF load beyond the packet's end drops it. For TCP, ACK must
    // come with SYN or RST: each flag alone is refused.
    cases.insert(
        cases.end(),
        {
            {v + "icmp: time exceeded quoting the flow's SYN", icmp_tcp,
             IcmpDelivered(v6, TimeExceeded(v6, Quote(syn, 1))), true},
            {v + "icmp: time exceeded quoting a SYN from another port", icmp_tcp,
             IcmpDelivered(v6, TimeExceeded(v6, Quote(FlowOf(v6, tcp, kPort + 1), 1))), false},
            {v + "icmp: time exceeded quoting a UDP probe from the port", icmp_tcp,
             IcmpDelivered(v6, TimeExceeded(v6, Quote(FlowOf(v6, udp), 1))), false},
            {v + "icmp: echo reply", icmp_tcp, IcmpDelivered(v6, Concat({{echo_reply, 0, 0, 0}, Be16(kPort), Be16(1)})),
             false},
            {v + "icmp: parameter problem quoting the flow's SYN", icmp_tcp,
             IcmpDelivered(v6, IcmpError(v6, parameter_problem, 0, Quote(syn, 1))), false},
            {v + "icmp: quote cut before the ports", icmp_tcp,
             IcmpDelivered(v6, TimeExceeded(v6, Cut(Quote(syn, 1), v6 ? 41 : 21))), false},
            {v + "icmp shared: first port of the range", icmp_shared,
             IcmpDelivered(v6, TimeExceeded(v6, Quote(FlowOf(v6, udp, kFirstFlowSourcePort), 1))), true},
            {v + "icmp shared: last port of the range", icmp_shared,
             IcmpDelivered(v6, TimeExceeded(v6, Quote(FlowOf(v6, udp, 65535), 1))), true},
            {v + "icmp shared: a port below the range", icmp_shared,
             IcmpDelivered(v6, TimeExceeded(v6, Quote(FlowOf(v6, udp, kFirstFlowSourcePort - 1), 1))), false},
            {v + "tcp: SYN-ACK to the port", tcp_own, Delivered(v6, Segment(kPort, kSynAck), tcp_protocol), true},
            {v + "tcp: RST-ACK to the port", tcp_own, Delivered(v6, Segment(kPort, kRstAck), tcp_protocol), true},
            {v + "tcp: SYN-ACK to another port", tcp_own, Delivered(v6, Segment(kPort + 1, kSynAck), tcp_protocol),
             false},
            {v + "tcp: a SYN alone", tcp_own, Delivered(v6, Segment(kPort, kSyn), tcp_protocol), false},
            {v + "tcp: an ACK alone", tcp_own, Delivered(v6, Segment(kPort, kAck), tcp_protocol), false},
            {v + "tcp: a RST without ACK", tcp_own, Delivered(v6, Segment(kPort, kRst), tcp_protocol), false},
            {v + "tcp shared: SYN-ACK to a port of the range", tcp_shared,
             Delivered(v6, Segment(65535, kSynAck), tcp_protocol), true},
            {v + "tcp shared: SYN-ACK to a port below the range", tcp_shared,
             Delivered(v6, Segment(kFirstFlowSourcePort - 1, kSynAck), tcp_protocol), false},
            {v + "udp: datagram to the port", udp_own, Delivered(v6, Datagram(kPort), udp_protocol), true},
            {v + "udp: datagram to another port", udp_own, Delivered(v6, Datagram(kPort - 1), udp_protocol), false},
        });
  }
  // IPv4 headers carry options: the programs follow both header lengths.
  const std::vector<sock_filter> icmp_tcp4 = QuotedProbeFilter(IcmpVersion::kV4, tcp, kPort, kPort);
  // Only IPv4 needs these, as the IPv6 header has a fixed length. The second and third cases
  // mirror each other: first the real port is 61500 and the options hold 1234, then the reverse.
  // Reading at a fixed offset would get both wrong.
  cases.insert(
      cases.end(),
      {
          {"v4 icmp: the outer header carries options", icmp_tcp4,
           IcmpDelivered(false, TimeExceeded(false, Quote(FlowOf(false, tcp), 1)), 7), true},
          {"v4 icmp: the quoted header carries options", icmp_tcp4,
           IcmpDelivered(false, TimeExceeded(false, QuoteWithOptions(FlowOf(false, tcp), 1234))), true},
          {"v4 icmp: the port stands only where the quoted header's options are", icmp_tcp4,
           IcmpDelivered(false, TimeExceeded(false, QuoteWithOptions(FlowOf(false, tcp, 1234), kPort))), false},
          {"v4 tcp: the header carries options", TransportAnswerFilter(IcmpVersion::kV4, tcp, kPort, kPort),
           Delivered(false, Segment(kPort, kSynAck), IPPROTO_TCP, 8), true},
      });
  return cases;
}

class TransportFilterTable : public testing::TestWithParam<FilterCase> {};

TEST_P(TransportFilterTable, PassesOnlyWhatMayAnswerTheFlowsProbes) {
  const FilterCase& c = GetParam();
  // A classic BPF program returns how many bytes to keep, and 0 drops the packet, so every nonzero
  // result counts as passing.
  EXPECT_EQ(RunFilter(c.filter, c.packet) != 0, c.passes);
}

INSTANTIATE_TEST_SUITE_P(Packets, TransportFilterTable, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<FilterCase>& info) {
                           std::string name;
                           for (char ch : info.param.name) {
                             // Test names may hold only letters, digits and underscores: "v4 tcp:
                             // a SYN alone" becomes "v4_tcp__a_SYN_alone". Names that differ only
                             // in punctuation would collide. The cast is needed because isalnum is
                             // undefined for negative values.
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// The kernel checks a program when it is attached and refuses a malformed
// one; the sockets ignore that refusal (a filter is best effort), so only
// this shows it.
TEST(TransportFilter, EveryProgramIsOneTheKernelAccepts) {
  for (IcmpVersion version : {IcmpVersion::kV4, IcmpVersion::kV6}) {
    for (TransportProtocol protocol : {TransportProtocol::kTcp, TransportProtocol::kUdp}) {
      // Taken by value because the elements of a braced list are const, while sock_fprog needs a
      // pointer to mutable instructions.
      for (std::vector<sock_filter> program : {QuotedProbeFilter(version, protocol, kPort, kPort),
                                               QuotedProbeFilter(version, protocol, kFirstFlowSourcePort, 65535),
                                               TransportAnswerFilter(version, protocol, kPort, kPort),
                                               TransportAnswerFilter(version, protocol, kFirstFlowSourcePort, 65535)}) {
        // An ordinary UDP socket needs no root, unlike a raw one, and the kernel checks a classic
        // program without regard to the socket's family, so the IPv6 programs can be tried here
        // too.
        UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(fd.valid());
        // The length counts instructions, not bytes. The kernel copies the program during
        // setsockopt, so the vector has to live only until that call returns.
        sock_fprog attached{static_cast<unsigned short>(program.size()), program.data()};
        // A refusal does not stop the loops, so one run reports every program the kernel rejects.
        EXPECT_EQ(setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &attached, sizeof attached), 0)
            << std::strerror(errno);
      }
    }
  }
}

}  // namespace
