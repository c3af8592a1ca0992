// Encoding the echo request and recognising its answer.
#include "packet/icmp_packet.h"

#include <algorithm>
#include <array>

#include "packet/wire_bytes.h"

namespace {

constexpr size_t kIcmpHeaderSize = 4;   // type, code, checksum
constexpr size_t kEchoFieldsSize = 4;   // identifier, sequence
constexpr size_t kErrorFieldsSize = 4;  // unused / RFC 4884 length, MTU, pointer
constexpr size_t kQuotedIpv4HeaderSize = 20;
constexpr size_t kQuotedIpv6HeaderSize = 40;
// Where the destination address stands in the quoted IP header.
constexpr size_t kQuotedIpv4DestinationOffset = 16;
constexpr size_t kQuotedIpv6DestinationOffset = 24;
constexpr uint8_t kExtensionVersion = 2;
constexpr size_t kExtensionHeaderSize = 4;
// Where the compensation word stands in the payload. The checksum sums
// 16-bit words from the start of the message, so the word must start at an
// even offset there.
constexpr size_t kCompensationOffset = 2;
static_assert((kIcmpHeaderSize + kEchoFieldsSize + kCompensationOffset) % 2 == 0);

// The echo request with its checksum field 0, into `message`, which has
// room for exactly its header and `payload`.
void WriteEchoMessage(std::span<uint8_t> message, IcmpVersion version, uint16_t identifier, uint16_t sequence,
                      std::span<const uint8_t> payload) {
  message[0] = version == IcmpVersion::kV4 ? icmp_type::kEchoRequest4 : icmp_type::kEchoRequest6;
  message[1] = 0;
  PutBe16(message, 2, 0);
  PutBe16(message, 4, identifier);
  PutBe16(message, 6, sequence);
  std::copy(payload.begin(), payload.end(), message.begin() + kIcmpHeaderSize + kEchoFieldsSize);
}

bool IsEcho(IcmpVersion version, uint8_t type) {
  if (version == IcmpVersion::kV4) return type == icmp_type::kEchoRequest4 || type == icmp_type::kEchoReply4;
  return type == icmp_type::kEchoRequest6 || type == icmp_type::kEchoReply6;
}

// Types whose body starts with 4 fixed bytes that must be there to parse.
bool HasFixedFields(IcmpVersion version, uint8_t type) {
  if (IsEcho(version, type)) return true;
  if (version == IcmpVersion::kV4) {
    return type == icmp_type::kDestinationUnreachable4 || type == icmp_type::kTimeExceeded4 ||
           type == 12;  // parameter problem
  }
  return type >= icmp_type::kDestinationUnreachable6 && type <= 4;  // the four error types
}

uint8_t TimeExceededType(IcmpVersion version) {
  return version == IcmpVersion::kV4 ? icmp_type::kTimeExceeded4 : icmp_type::kTimeExceeded6;
}

uint8_t EchoReplyType(IcmpVersion version) {
  return version == IcmpVersion::kV4 ? icmp_type::kEchoReply4 : icmp_type::kEchoReply6;
}

bool EchoReplyAnswers(IcmpVersion version, const IcmpView& reply, const IpAddress& sender, const ProbeMark& mark) {
  if (!SameAddress(version, sender, mark.destination)) return false;
  if (ReadBe16(reply.body, 0) != mark.identifier) return false;
  // The payload carries the sequence; the sequence field is not compared.
  std::span<const uint8_t> data = reply.body.subspan(kEchoFieldsSize);
  return data.size() == mark.payload.size() && std::equal(data.begin(), data.end(), mark.payload.begin());
}

struct QuotedRequest {
  std::span<const uint8_t> destination;  // from the quoted IP header
  IcmpView echo;
};

// The echo message a time-exceeded message quotes, if it quotes one, and
// where its datagram was addressed.
std::optional<QuotedRequest> QuotedEcho(IcmpVersion version, const IcmpView& message) {
  std::span<const uint8_t> quoted = QuotedDatagram(version, message);
  const bool v4 = version == IcmpVersion::kV4;
  size_t header = v4 ? kQuotedIpv4HeaderSize : kQuotedIpv6HeaderSize;
  if (quoted.size() < header) return std::nullopt;
  std::optional<IcmpView> inner = ParseIcmp(version, quoted.subspan(header));
  if (!inner || !IsEcho(version, inner->type)) return std::nullopt;
  std::span<const uint8_t> destination = v4 ? quoted.subspan(kQuotedIpv4DestinationOffset, sizeof(in_addr))
                                            : quoted.subspan(kQuotedIpv6DestinationOffset, sizeof(in6_addr));
  return QuotedRequest{destination, *inner};
}

bool TimeExceededAnswers(IcmpVersion version, const IcmpView& message, const ProbeMark& mark) {
  std::optional<QuotedRequest> quoted = QuotedEcho(version, message);
  if (!quoted) return false;
  std::span<const uint8_t> destination = WireBytes(version, mark.destination);
  if (destination.empty() || !std::equal(destination.begin(), destination.end(), quoted->destination.begin(),
                                         quoted->destination.end())) {
    return false;
  }
  return ReadBe16(quoted->echo.body, 0) == mark.identifier && ReadBe16(quoted->echo.body, 2) == mark.sequence;
}

}  // namespace

std::span<const uint8_t> WireBytes(IcmpVersion version, const IpAddress& address) {
  if (version == IcmpVersion::kV4) {
    if (address.family != AF_INET) return {};
    return {reinterpret_cast<const uint8_t*>(&address.v4), sizeof address.v4};
  }
  if (address.family != AF_INET6) return {};
  return {reinterpret_cast<const uint8_t*>(&address.v6), sizeof address.v6};
}

bool SameAddress(IcmpVersion version, const IpAddress& a, const IpAddress& b) {
  std::span<const uint8_t> left = WireBytes(version, a);
  std::span<const uint8_t> right = WireBytes(version, b);
  return !left.empty() && std::equal(left.begin(), left.end(), right.begin(), right.end());
}

ProbePayload MakeProbePayload(IcmpVersion version, uint16_t identifier, uint16_t sequence, uint16_t flow_checksum) {
  ProbePayload payload = {static_cast<uint8_t>(sequence & 0xff), static_cast<uint8_t>(sequence >> 8), 0, 0, 'x'};
  // On the stack: every answer a probe waits for is judged against it.
  std::array<uint8_t, kIcmpHeaderSize + kEchoFieldsSize + kProbePayloadSize> message;
  WriteEchoMessage(message, version, identifier, sequence, payload);
  // The sum the message has without the word is ~InternetChecksum of it;
  // the word adds what is missing to reach ~flow_checksum.
  const uint16_t missing = OnesComplementAdd(static_cast<uint16_t>(~flow_checksum), InternetChecksum(message));
  PutBe16(payload, kCompensationOffset, missing);
  return payload;
}

uint16_t InternetChecksum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (i < bytes.size()) sum += static_cast<uint32_t>(bytes[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> EncodeEchoRequest(IcmpVersion version, uint16_t identifier, uint16_t sequence,
                                       std::span<const uint8_t> payload) {
  std::vector<uint8_t> message(kIcmpHeaderSize + kEchoFieldsSize + payload.size());
  WriteEchoMessage(message, version, identifier, sequence, payload);
  if (version == IcmpVersion::kV4) PutBe16(message, 2, InternetChecksum(message));
  return message;
}

std::optional<std::span<const uint8_t>> StripIpv4Header(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return std::nullopt;
  size_t header = static_cast<size_t>(datagram[0] & 0x0f) * 4;
  if (header < 20 || header > datagram.size()) return std::nullopt;
  return datagram.subspan(header);
}

std::optional<IcmpView> ParseIcmp(IcmpVersion version, std::span<const uint8_t> message) {
  if (message.size() < kIcmpHeaderSize) return std::nullopt;
  IcmpView view{message[0], message[1], message.subspan(kIcmpHeaderSize)};
  if (HasFixedFields(version, view.type) && view.body.size() < kErrorFieldsSize) return std::nullopt;
  return view;
}

std::span<const uint8_t> QuotedDatagram(IcmpVersion version, const IcmpView& time_exceeded) {
  std::span<const uint8_t> rest = time_exceeded.body.subspan(kErrorFieldsSize);
  // RFC 4884: the length of the quoted datagram, in 32-bit words (IPv4,
  // second byte) or 64-bit words (ICMPv6, first byte); 0 means "no extension".
  size_t length = version == IcmpVersion::kV4 ? static_cast<size_t>(time_exceeded.body[1]) * 4
                                              : static_cast<size_t>(time_exceeded.body[0]) * 8;
  if (length == 0 || rest.size() < length + kExtensionHeaderSize) return rest;
  std::span<const uint8_t> extension = rest.subspan(length);
  if (extension[0] >> 4 != kExtensionVersion || InternetChecksum(extension) != 0) return rest;
  return rest.first(length);
}

bool AnswersProbe(IcmpVersion version, std::span<const uint8_t> message, const IpAddress& sender,
                  const ProbeMark& mark) {
  std::optional<IcmpView> view = ParseIcmp(version, message);
  if (!view) return false;
  if (view->type == TimeExceededType(version)) return TimeExceededAnswers(version, *view, mark);
  if (view->type == EchoReplyType(version)) return EchoReplyAnswers(version, *view, sender, mark);
  return false;
}

std::optional<uint16_t> AnswerIdentifier(IcmpVersion version, std::span<const uint8_t> message) {
  std::optional<IcmpView> view = ParseIcmp(version, message);
  if (!view) return std::nullopt;
  if (view->type == EchoReplyType(version)) return ReadBe16(view->body, 0);
  if (view->type != TimeExceededType(version)) return std::nullopt;
  std::optional<QuotedRequest> quoted = QuotedEcho(version, *view);
  if (!quoted) return std::nullopt;
  return ReadBe16(quoted->echo.body, 0);
}
