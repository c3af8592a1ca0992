// Reading a queued ICMP error and judging it against the probe it quotes.
#include "datagram_engine/queued_error.h"

#include <linux/errqueue.h>
#include <netinet/in.h>

#include <cstring>

#include "probing/kernel_stamp.h"

namespace {

// The extended error, from either family's control message.
std::optional<sock_extended_err> ExtendedError(const msghdr& message, const cmsghdr*& found) {
  // The CMSG macros take a non-const msghdr, so the cast is for them alone; the walk only reads
  // the message.
  auto& mutable_message = const_cast<msghdr&>(message);
  for (cmsghdr* c = CMSG_FIRSTHDR(&mutable_message); c != nullptr; c = CMSG_NXTHDR(&mutable_message, c)) {
    const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
    const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
    if (!v4 && !v6) continue;
    // This check must come before the copy, and OffenderOf relies on it too: its unsigned
    // subtraction of the same length would wrap around on a shorter control message.
    if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) return std::nullopt;
    sock_extended_err error;
    std::memcpy(&error, CMSG_DATA(c), sizeof error);
    // Set only on success, and it points into the caller's control buffer, so it is good only as
    // long as that buffer is.
    found = c;
    return error;
  }
  return std::nullopt;
}

// The offender's socket address follows the extended error in its control
// message (SO_EE_OFFENDER), when the message is long enough to hold one.
std::optional<IpAddress> OffenderOf(const cmsghdr& control) {
  // What is left after the header and the extended error. On a 64-bit system those take 16 + 16
  // bytes, so a control message of length 48 leaves 16, exactly one sockaddr_in.
  const size_t room = control.cmsg_len - CMSG_LEN(sizeof(sock_extended_err));
  const auto* start = CMSG_DATA(&control) + sizeof(sock_extended_err);
  sockaddr_storage address{};
  // The copy is capped at the storage's size, so a long control message cannot overrun it; after a
  // short one the remaining bytes stay zero.
  std::memcpy(&address, start, room < sizeof address ? room : sizeof address);
  const socklen_t length = static_cast<socklen_t>(room < sizeof address ? room : sizeof address);
  std::optional<IpAddress> parsed = SockaddrIpAddress(reinterpret_cast<const sockaddr*>(&address), length);
  if (!parsed) return std::nullopt;
  return parsed->Unmapped();
}

// Checks the length before reading each family's structure; a short name or another family gives
// 0.
uint16_t PortOf(const sockaddr* address, socklen_t length) {
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  }
  return 0;
}

// The type must be read together with the version, as the two protocols number their messages
// apart: 3 is destination unreachable in ICMP but time exceeded in ICMPv6.
bool IsTimeExceeded(const QueuedError& error) {
  return error.type == (error.version == IcmpVersion::kV4 ? icmp_type::kTimeExceeded4 : icmp_type::kTimeExceeded6);
}

bool IsUnreachable(const QueuedError& error) {
  return error.type == (error.version == IcmpVersion::kV4 ? icmp_type::kDestinationUnreachable4
                                                          : icmp_type::kDestinationUnreachable6);
}

}  // namespace

std::optional<QueuedError> ParseQueuedError(const msghdr& message) {
  const cmsghdr* control = nullptr;
  std::optional<sock_extended_err> extended = ExtendedError(message, control);
  if (!extended) return std::nullopt;
  QueuedError error;
  if (extended->ee_origin == SO_EE_ORIGIN_ICMP) {
    error.version = IcmpVersion::kV4;
  } else if (extended->ee_origin == SO_EE_ORIGIN_ICMP6) {
    error.version = IcmpVersion::kV6;
  } else {
    return std::nullopt;
  }
  error.type = extended->ee_type;
  error.code = extended->ee_code;
  // `control` is not null here: ExtendedError sets it whenever it returns a value.
  error.offender = OffenderOf(*control);
  if (message.msg_name != nullptr) {
    const auto* name = static_cast<const sockaddr*>(message.msg_name);
    std::optional<IpAddress> destination = SockaddrIpAddress(name, message.msg_namelen);
    // Address and port are filled in together; without a readable name the destination stays
    // empty, and JudgeQueuedError then answers kNone.
    if (destination) {
      error.destination = destination->Unmapped();
      error.destination_port = PortOf(name, message.msg_namelen);
    }
  }
  error.stamp = KernelStampOf(message);
  return error;
}

std::optional<uint16_t> QuotedSequence(ProbeProtocol protocol, std::span<const uint8_t> quoted) {
  switch (protocol) {
    case ProbeProtocol::kIcmp:
      // type, code, checksum, identifier, then the sequence.
      if (quoted.size() < 8) return std::nullopt;
      // High byte first: 0x01 and 0x2C give 1 * 256 + 44 = 300.
      return static_cast<uint16_t>(quoted[6] << 8 | quoted[7]);
    case ProbeProtocol::kUdp:
      if (quoted.size() < 2) return std::nullopt;
      return static_cast<uint16_t>(quoted[0] << 8 | quoted[1]);
    case ProbeProtocol::kTcp:
      break;
  }
  return std::nullopt;
}

ProbeVerdict JudgeQueuedError(ProbeProtocol protocol, const IpAddress& destination, uint16_t destination_port,
                              uint16_t sequence, const QueuedError& error, std::span<const uint8_t> quoted) {
  const IcmpVersion version = destination.IsIpv4Like() ? IcmpVersion::kV4 : IcmpVersion::kV6;
  const IpAddress wanted = destination.Unmapped();
  // Both optionals must hold a value before the comparisons below dereference them.
  if (error.version != version || !error.offender || !error.destination) return ProbeVerdict::kNone;
  if (!SameAddress(version, *error.destination, wanted)) return ProbeVerdict::kNone;
  if (protocol != ProbeProtocol::kIcmp && error.destination_port != destination_port) return ProbeVerdict::kNone;
  // A udp quote under two bytes, like every tcp one, gives no sequence and passes on address and
  // port alone.
  if (std::optional<uint16_t> quoted_sequence = QuotedSequence(protocol, quoted)) {
    if (*quoted_sequence != sequence) return ProbeVerdict::kNone;
  } else if (protocol == ProbeProtocol::kIcmp) {
    // Every router quotes the whole echo header: one that does not quoted
    // nothing of ours.
    return ProbeVerdict::kNone;
  }
  const bool from_destination = SameAddress(version, *error.offender, wanted);
  if (IsTimeExceeded(error)) return from_destination ? ProbeVerdict::kReached : ProbeVerdict::kHop;
  // The code is not consulted, so every kind of unreachable counts alike; for icmp it falls
  // through to kNone.
  if (IsUnreachable(error) && protocol != ProbeProtocol::kIcmp) {
    return from_destination ? ProbeVerdict::kReached : ProbeVerdict::kRefused;
  }
  return ProbeVerdict::kNone;
}
