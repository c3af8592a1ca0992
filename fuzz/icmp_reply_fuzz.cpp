// Any bytes as a received IPv4 datagram or ICMPv6 message, from any sender,
// judged against a probe whose identifier, sequence and destination come
// from the input too (and its flow's checksum from those two):
//  - stripping the IP header and matching never read out of bounds (the
//    sanitizers watch every access);
//  - whatever the match accepts, the socket's kernel filter passes (run
//    here by a small classic BPF interpreter): a filter finer than the
//    match would drop answers before user space ever saw them;
//  - round trip: the request the packet builder makes carries its flow's
//    checksum (IPv4) or sums to it (ICMPv6, before the kernel adds the
//    pseudo-header); sent back as an echo reply or quoted by a time-exceeded
//    message (with or without an RFC 4884 extension, under any IPv4 header
//    length), it answers its probe, and does not answer a probe of another
//    identifier, sequence or destination, nor (the echo reply) one of
//    another flow checksum; the echo reply answers only from the
//    destination, the time-exceeded message from any router.
#include <fuzzer/FuzzedDataProvider.h>
#include <linux/filter.h>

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
#include "packet/icmp_filter.h"
#include "packet/icmp_packet.h"
#include "packet/ip_address.h"

namespace {

using namespace fuzz_packets;

constexpr size_t kReadBufferSize = 1500;  // what one read of a probe socket keeps

// A flow checksum for the input's identifier and sequence, in 1..0xfffe as
// flows have them; the input's layout stays as the seeds were made for.
uint16_t FlowChecksumFor(uint16_t identifier, uint16_t sequence) {
  return static_cast<uint16_t>(1 + (static_cast<uint32_t>(identifier) << 16 | sequence) % 0xfffe);
}

ProbeMark MarkFor(IcmpVersion version, uint16_t identifier, uint16_t sequence, uint16_t flowChecksum,
                  const IpAddress& destination) {
  return ProbeMark{identifier, sequence, MakeProbePayload(version, identifier, sequence, flowChecksum), destination};
}

struct Judged {
  bool answers = false;
  bool filterPasses = false;
};

// A message as it reaches the probe: for IPv4 with the IP header first. The
// match sees at most one read's worth; the kernel filter sees it all.
Judged Judge(IcmpVersion version, const Bytes& received, const IpAddress& sender, const ProbeMark& mark) {
  std::span<const uint8_t> message(received.data(), std::min(received.size(), kReadBufferSize));
  Judged judged;
  if (version == IcmpVersion::kV4) {
    std::optional<std::span<const uint8_t>> stripped = StripIpv4Header(message);
    if (stripped) {
      FuzzRequire(stripped->size() == message.size() - size_t{message[0] & 0x0fu} * 4,
                  "stripping removes exactly the header length field's bytes");
      judged.answers = AnswersProbe(version, *stripped, sender, mark);
    }
  } else {
    judged.answers = AnswersProbe(version, message, sender, mark);
  }
  judged.filterPasses = RunFilter(ProbeAnswerFilter(version, mark.identifier), received) != 0;
  if (judged.answers) {
    FuzzRequire(judged.filterPasses, "the kernel filter passes every message the match accepts");
  }
  return judged;
}

// Walks the parser's pieces on their own too, as callers outside the match
// may use them.
void TouchPieces(IcmpVersion version, std::span<const uint8_t> message) {
  std::optional<IcmpView> view = ParseIcmp(version, message);
  if (!view) return;
  FuzzRequire(view->body.size() + 4 == message.size(), "the body is the message after its 4-byte header");
  const uint8_t timeExceeded = version == IcmpVersion::kV4 ? icmp_type::kTimeExceeded4 : icmp_type::kTimeExceeded6;
  if (view->type != timeExceeded) return;
  std::span<const uint8_t> quoted = QuotedDatagram(version, *view);
  FuzzRequire(quoted.data() == view->body.data() + 4 && quoted.size() <= view->body.size() - 4,
              "the quoted datagram lies inside the message, after the fixed fields");
}

void CheckAnyMessage(IcmpVersion version, const Bytes& received, const IpAddress& sender, const ProbeMark& mark) {
  Judge(version, received, sender, mark);
  std::span<const uint8_t> message(received.data(), std::min(received.size(), kReadBufferSize));
  if (version == IcmpVersion::kV4) {
    if (std::optional<std::span<const uint8_t>> stripped = StripIpv4Header(message)) TouchPieces(version, *stripped);
  } else {
    TouchPieces(version, message);
  }
}

// What a router sends back when the request's TTL runs out: the fixed
// fields, the request under its IP header (addressed to `to`), perhaps more
// of the packet, and perhaps an RFC 4884 extension structure after the
// padded quote.
Bytes TimeExceeded(IcmpVersion version, const Bytes& request, const IpAddress& to, FuzzedDataProvider& input) {
  const bool v4 = version == IcmpVersion::kV4;
  Bytes quoted = Take(input, v4 ? 20 : 40);  // of the fixed-size header only the destination is read
  const Bytes destination = AddressBytes(to);
  std::copy(destination.begin(), destination.end(), quoted.begin() + (v4 ? 16 : 24));
  Append(quoted, request);
  Append(quoted, input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 64)));
  return IcmpErrorQuoting(version, v4 ? icmp_type::kTimeExceeded4 : icmp_type::kTimeExceeded6, std::move(quoted),
                          input);
}

void CheckRoundTrip(IcmpVersion version, uint16_t identifier, uint16_t sequence, uint16_t flowChecksum,
                    const IpAddress& destination, FuzzedDataProvider& input) {
  const bool v4 = version == IcmpVersion::kV4;
  const ProbePayload payload = MakeProbePayload(version, identifier, sequence, flowChecksum);
  Bytes request = EncodeEchoRequest(version, identifier, sequence, payload);
  FuzzRequire(request.size() == 8 + kProbePayloadSize, "an echo request is 8 header bytes and the payload");
  FuzzRequire(payload[0] == (sequence & 0xff) && payload[1] == sequence >> 8 && payload[4] == 'x',
              "the payload carries the sequence, then x");
  if (v4) {
    FuzzRequire(InternetChecksum(request) == 0, "an IPv4 echo request carries its checksum");
    FuzzRequire((request[2] << 8 | request[3]) == flowChecksum, "an IPv4 echo request carries its flow's checksum");
  } else {
    FuzzRequire(InternetChecksum(request) == flowChecksum, "an ICMPv6 echo request sums to its flow's checksum");
  }
  const uint16_t otherFlowChecksum = static_cast<uint16_t>(flowChecksum % 0xfffe + 1);  // the next, 0xfffe to 1

  Bytes reply = request;
  reply[0] = v4 ? icmp_type::kEchoReply4 : icmp_type::kEchoReply6;
  reply[1] = input.ConsumeIntegral<uint8_t>();  // code and checksum are not looked at
  reply[2] = input.ConsumeIntegral<uint8_t>();
  reply[3] = input.ConsumeIntegral<uint8_t>();

  if (input.ConsumeBool()) request[0] = v4 ? icmp_type::kEchoReply4 : icmp_type::kEchoReply6;  // a quoted reply
  const IpAddress router = AddressFrom(version, Take(input, 16));
  const Bytes timeExceeded = TimeExceeded(version, request, destination, input);
  const Bytes quotingElsewhere = TimeExceeded(version, request, Another(destination), input);

  const uint16_t otherIdentifier =
      static_cast<uint16_t>(identifier + input.ConsumeIntegralInRange<uint16_t>(1, 0xffff));
  const uint16_t otherSequence = static_cast<uint16_t>(sequence + input.ConsumeIntegralInRange<uint16_t>(1, 0xffff));
  const struct {
    const char* what;
    const Bytes& message;
    const IpAddress& sender;
  } answers[] = {{"echo reply", reply, destination}, {"time-exceeded message", timeExceeded, router}};
  for (const auto& [what, message, sender] : answers) {
    Bytes received = v4 ? OuterIpv4Header(input) : Bytes{};
    Append(received, message);
    FuzzRequire(
        Judge(version, received, sender, MarkFor(version, identifier, sequence, flowChecksum, destination)).answers,
        std::string("the ") + what + " to a built request answers its probe");
    FuzzRequire(
        !Judge(version, received, sender, MarkFor(version, otherIdentifier, sequence, flowChecksum, destination))
             .answers,
        std::string("the ") + what + " does not answer a probe of another identifier");
    FuzzRequire(
        !Judge(version, received, sender, MarkFor(version, identifier, otherSequence, flowChecksum, destination))
             .answers,
        std::string("the ") + what + " does not answer a probe of another sequence");
  }
  const ProbeMark mark = MarkFor(version, identifier, sequence, flowChecksum, destination);
  Bytes received = v4 ? OuterIpv4Header(input) : Bytes{};
  Append(received, reply);
  FuzzRequire(!Judge(version, received, Another(destination), mark).answers,
              "an echo reply from another address than the destination answers nothing");
  FuzzRequire(
      !Judge(version, received, destination, MarkFor(version, identifier, sequence, otherFlowChecksum, destination))
           .answers,
      "an echo reply does not answer a probe of another flow checksum");
  received = v4 ? OuterIpv4Header(input) : Bytes{};
  Append(received, quotingElsewhere);
  FuzzRequire(!Judge(version, received, router, mark).answers,
              "a time-exceeded message quoting a datagram sent elsewhere answers nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const IcmpVersion version = input.ConsumeBool() ? IcmpVersion::kV6 : IcmpVersion::kV4;
  const uint16_t identifier = input.ConsumeIntegral<uint16_t>();
  const uint16_t sequence = input.ConsumeIntegral<uint16_t>();
  const IpAddress destination = AddressFrom(version, Take(input, 16));
  // Often the destination itself, as echo replies come.
  const IpAddress sender = input.ConsumeBool() ? destination : AddressFrom(version, Take(input, 16));
  const Bytes rest = input.ConsumeRemainingBytes<uint8_t>();

  const uint16_t flowChecksum = FlowChecksumFor(identifier, sequence);
  CheckAnyMessage(version, rest, sender, MarkFor(version, identifier, sequence, flowChecksum, destination));
  FuzzedDataProvider material(rest.data(), rest.size());
  CheckRoundTrip(version, identifier, sequence, flowChecksum, destination, material);
  return 0;
}
