// Any bytes as a message read on the ICMP, TCP or UDP socket of a TCP SYN or
// UDP probe, from any sender, judged against a probe whose flow and tag come
// from the input too:
//  - judging and keying never read out of bounds (the sanitizers watch
//    every access), and every message judged an answer has a key that fits
//    the probe it answers;
//  - whatever is judged an answer, the kernel filters of the socket it came
//    in on pass (run here by a small classic BPF interpreter), for a socket
//    of the probe's own and, when the probe's source port lies in the flow
//    port range, for one every run shares: a filter finer than the match
//    would drop answers before user space ever saw them;
//  - round trip: the probe the builder makes for the flow, quoted by a
//    router's time-exceeded message cut to its first 8 transport bytes (under
//    any IPv4 header length, with or without an RFC 4884 extension), is a hop
//    for its probe and nothing for a probe of another tag, port or
//    destination; quoted by destination unreachable it is refused from a
//    router and reached from the destination; for TCP, the destination's
//    SYN-ACK and RST+ACK are reached for the probe and nothing for another
//    tag.
#include <fuzzer/FuzzedDataProvider.h>

#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_bpf.h"
#include "fuzz_check.h"
#include "fuzz_packets.h"
#include "packet/flow_port.h"
#include "packet/icmp_packet.h"
#include "packet/ip_address.h"
#include "packet/transport_filter.h"
#include "packet/transport_packet.h"

namespace {

using namespace fuzz_packets;

constexpr size_t kReadBufferSize = 1500;  // what one read of a probe socket keeps

IcmpVersion VersionOf(const TransportMark& mark) {
  return mark.flow.destination.family == AF_INET6 ? IcmpVersion::kV6 : IcmpVersion::kV4;
}

// The kernel filters of `socket` for the probe's flow: its own socket's,
// and the shared one's where the source port is one a shared socket serves.
std::vector<std::vector<sock_filter>> FiltersOf(ReceivedOn socket, const TransportMark& mark) {
  const IcmpVersion version = VersionOf(mark);
  const uint16_t port = mark.flow.source_port;
  const bool shared = port >= kFirstFlowSourcePort;
  std::vector<std::vector<sock_filter>> filters;
  if (socket == ReceivedOn::kIcmp) {
    filters.push_back(QuotedProbeFilter(version, mark.flow.protocol, port, port));
    if (shared) filters.push_back(QuotedProbeFilter(version, mark.flow.protocol, kFirstFlowSourcePort, 65535));
  } else {
    filters.push_back(TransportAnswerFilter(version, mark.flow.protocol, port, port));
    if (shared) filters.push_back(TransportAnswerFilter(version, mark.flow.protocol, kFirstFlowSourcePort, 65535));
  }
  return filters;
}

// A message as the socket delivers it: for IPv4 with the IP header first,
// which is stripped as an engine strips it. Checks that whatever is judged
// an answer has a fitting key.
TransportAnswer Judge(ReceivedOn socket, const Bytes& received, const IpAddress& sender, const TransportMark& mark) {
  std::span<const uint8_t> message(received.data(), std::min(received.size(), kReadBufferSize));
  const IcmpVersion version = VersionOf(mark);
  if (version == IcmpVersion::kV4) {
    std::optional<std::span<const uint8_t>> stripped = StripIpv4Header(message);
    if (!stripped) return TransportAnswer::kNone;
    message = *stripped;
  }
  const TransportAnswer answer = ClassifyTransportAnswer(socket, message, sender, mark);
  std::optional<TransportAnswerKey> key = TransportAnswerKeyOf(version, socket, message);
  if (answer != TransportAnswer::kNone) {
    FuzzRequire(key.has_value() && KeyFits(*key, mark), "every answer has a key that fits its probe");
    FuzzRequire(key->tag.has_value() == (socket != ReceivedOn::kUdp), "only a UDP answer's key has no tag");
    for (const std::vector<sock_filter>& filter : FiltersOf(socket, mark)) {
      FuzzRequire(RunFilter(filter, received) != 0, "the kernel filter passes every answer");
    }
  }
  return answer;
}

Bytes Received(IcmpVersion version, const Bytes& message, FuzzedDataProvider& input) {
  Bytes received = version == IcmpVersion::kV4 ? OuterIpv4Header(input) : Bytes{};
  Append(received, message);
  return received;
}

// The probe's IP header as a router quotes it: any IPv4 header length and
// any bytes in the fields not matched; version, protocol, addresses and (for
// IPv4) the fragment offset as the probe left.
Bytes QuotedIpHeader(const Flow& flow, FuzzedDataProvider& input) {
  const bool v4 = flow.destination.family == AF_INET;
  const uint8_t protocol = flow.protocol == TransportProtocol::kTcp ? IPPROTO_TCP : IPPROTO_UDP;
  const Bytes source = AddressBytes(flow.source), destination = AddressBytes(flow.destination);
  if (v4) {
    const uint8_t words = input.ConsumeIntegralInRange<uint8_t>(5, 15);
    Bytes header = Take(input, size_t{words} * 4);
    header[0] = static_cast<uint8_t>(0x40 | words);
    header[6] &= 0xe0;  // flags kept, fragment offset 0
    header[7] = 0;
    header[9] = protocol;
    std::copy(source.begin(), source.end(), header.begin() + 12);
    std::copy(destination.begin(), destination.end(), header.begin() + 16);
    return header;
  }
  Bytes header = Take(input, 40);
  header[0] = static_cast<uint8_t>(0x60 | (header[0] & 0x0f));
  header[6] = protocol;
  std::copy(source.begin(), source.end(), header.begin() + 8);
  std::copy(destination.begin(), destination.end(), header.begin() + 24);
  return header;
}

// An ICMP or ICMPv6 error of `type` quoting the probe's IP header and its
// first 8 transport bytes, perhaps more bytes, perhaps an RFC 4884 extension
// after the padded quote.
Bytes ErrorQuoting(IcmpVersion version, uint8_t type, const Flow& flow, const Bytes& probe, FuzzedDataProvider& input) {
  Bytes quoted = QuotedIpHeader(flow, input);
  Append(quoted, Bytes(probe.begin(), probe.begin() + 8));
  Append(quoted, input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 64)));
  return IcmpErrorQuoting(version, type, std::move(quoted), input);
}

void Expect(TransportAnswer got, TransportAnswer expected, const std::string& what) {
  FuzzRequire(got == expected, what, [&] {
    return std::string("judged ") + TransportAnswerName(got) + ", expected " + TransportAnswerName(expected);
  });
}

void CheckRoundTrip(const TransportMark& mark, FuzzedDataProvider& input) {
  const IcmpVersion version = VersionOf(mark);
  const bool v4 = version == IcmpVersion::kV4;
  const Flow& flow = mark.flow;
  const bool tcp = flow.protocol == TransportProtocol::kTcp;
  std::optional<Bytes> probe =
      tcp ? EncodeTcpSyn(flow, mark.tag) : EncodeUdpProbe(flow, static_cast<uint16_t>(mark.tag));
  FuzzRequire(probe.has_value(), "a probe is built for every flow of one family and usable tag");
  FuzzRequire(probe->size() == (tcp ? kTcpSynSize : kUdpProbeSize), "a probe has its fixed size");

  TransportMark other_tag = mark;
  other_tag.tag = tcp ? mark.tag + input.ConsumeIntegralInRange<uint32_t>(1, 0xffffffff)
                      : (mark.tag + input.ConsumeIntegralInRange<uint32_t>(1, 0xfffe)) % 0xffff;
  TransportMark other_source_port = mark;
  other_source_port.flow.source_port =
      static_cast<uint16_t>(flow.source_port + input.ConsumeIntegralInRange<uint16_t>(1, 0xffff));
  TransportMark other_destination_port = mark;
  other_destination_port.flow.destination_port =
      static_cast<uint16_t>(flow.destination_port + input.ConsumeIntegralInRange<uint16_t>(1, 0xffff));
  TransportMark other_destination = mark;
  other_destination.flow.destination = Another(flow.destination);

  IpAddress router = AddressFrom(version, Take(input, 16));
  if (SameAddress(version, router, flow.destination)) router = Another(router);
  const uint8_t time_exceeded = v4 ? icmp_type::kTimeExceeded4 : icmp_type::kTimeExceeded6;
  const uint8_t unreachable = v4 ? icmp_type::kDestinationUnreachable4 : icmp_type::kDestinationUnreachable6;

  const Bytes hop = Received(version, ErrorQuoting(version, time_exceeded, flow, *probe, input), input);
  Expect(Judge(ReceivedOn::kIcmp, hop, router, mark), TransportAnswer::kHop,
         "a time-exceeded message quoting 8 bytes of the probe is a hop");
  for (const TransportMark* other : {&other_tag, &other_source_port, &other_destination_port, &other_destination}) {
    Expect(Judge(ReceivedOn::kIcmp, hop, router, *other), TransportAnswer::kNone,
           "a time-exceeded message quoting a probe answers no other probe");
  }
  const Bytes refused = Received(version, ErrorQuoting(version, unreachable, flow, *probe, input), input);
  Expect(Judge(ReceivedOn::kIcmp, refused, router, mark), TransportAnswer::kRefused,
         "destination unreachable from a router refuses the probe");
  Expect(Judge(ReceivedOn::kIcmp, refused, flow.destination, mark), TransportAnswer::kReached,
         "destination unreachable from the destination reaches it");
  Expect(Judge(ReceivedOn::kIcmp, refused, router, other_tag), TransportAnswer::kNone,
         "destination unreachable quoting a probe answers no probe of another tag");

  if (!tcp) return;
  for (uint8_t flags : {uint8_t{0x12}, uint8_t{0x14}}) {  // SYN-ACK, RST+ACK
    Bytes answer = Take(input, 20);
    answer[0] = static_cast<uint8_t>(flow.destination_port >> 8);
    answer[1] = static_cast<uint8_t>(flow.destination_port);
    answer[2] = static_cast<uint8_t>(flow.source_port >> 8);
    answer[3] = static_cast<uint8_t>(flow.source_port);
    const uint32_t ack = mark.tag + 1;
    for (int i = 0; i < 4; ++i) answer[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
    answer[13] = flags;
    const Bytes received = Received(version, answer, input);
    Expect(Judge(ReceivedOn::kTcp, received, flow.destination, mark), TransportAnswer::kReached,
           "the destination's SYN-ACK or RST+ACK reaches it");
    Expect(Judge(ReceivedOn::kTcp, received, flow.destination, other_tag), TransportAnswer::kNone,
           "a SYN-ACK or RST+ACK answers no probe of another tag");
    Expect(Judge(ReceivedOn::kTcp, received, router, mark), TransportAnswer::kNone,
           "a SYN-ACK or RST+ACK from another address answers nothing");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const IcmpVersion version = input.ConsumeBool() ? IcmpVersion::kV6 : IcmpVersion::kV4;
  const ReceivedOn socket = input.PickValueInArray({ReceivedOn::kIcmp, ReceivedOn::kTcp, ReceivedOn::kUdp});
  TransportMark mark;
  mark.flow.protocol = input.ConsumeBool() ? TransportProtocol::kUdp : TransportProtocol::kTcp;
  mark.flow.source_port = input.ConsumeIntegral<uint16_t>();
  mark.flow.destination_port = input.ConsumeIntegral<uint16_t>();
  mark.tag = mark.flow.protocol == TransportProtocol::kTcp ? input.ConsumeIntegral<uint32_t>()
                                                            : input.ConsumeIntegralInRange<uint32_t>(kMinUdpTag, kMaxUdpTag);
  mark.flow.destination = AddressFrom(version, Take(input, 16));
  mark.flow.source = AddressFrom(version, Take(input, 16));
  // Often the destination itself, as the transport answers come.
  const IpAddress sender = input.ConsumeBool() ? mark.flow.destination : AddressFrom(version, Take(input, 16));
  const Bytes rest = input.ConsumeRemainingBytes<uint8_t>();

  Judge(socket, rest, sender, mark);
  FuzzedDataProvider material(rest.data(), rest.size());
  CheckRoundTrip(mark, material);
  return 0;
}
