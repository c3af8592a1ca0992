// What a datagram socket's error queue says about a probe it sent: the ICMP
// message a router or the destination sent back, as the kernel hands it
// over with IP_RECVERR / IPV6_RECVERR (the extended error, the offender's
// address, the original destination, the start of the probe's payload and
// the kernel's receive stamp), and what that message means for the probe.
// Pure functions over a received msghdr and bytes; reading the queue is
// datagram_socket.h's.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>

#include "packet/icmp_packet.h"
#include "packet/ip_address.h"
#include "packet/probe_core.h"
#include "packet/probe_protocol.h"
#include "probing/probe_clock.h"

// One ICMP or ICMPv6 error the kernel queued for a probe.
struct QueuedError {
  IcmpVersion version = IcmpVersion::kV4;  // of the ICMP message (SO_EE_ORIGIN_ICMP or _ICMP6)
  uint8_t type = 0;
  uint8_t code = 0;
  // Who sent the message (SO_EE_OFFENDER); nullopt when the kernel gave none.
  std::optional<IpAddress> offender;
  // Where the quoted probe went (msg_name), IPv4 unmapped.
  std::optional<IpAddress> destination;
  uint16_t destination_port = 0;  // 0 for ICMP echo
  // When the kernel took the ICMP message in (SCM_TIMESTAMPNS); nullopt
  // without a stamp.
  std::optional<probe_clock::RealTime> stamp;
};

// The error of `message`, as recvmsg(MSG_ERRQUEUE) filled it in: nullopt
// when it holds no extended error of ICMP or ICMPv6 origin (a transmit
// stamp, an error the local stack made up such as a full send buffer or no
// route). IPv4-mapped addresses come out as IPv4.
[[nodiscard]] std::optional<QueuedError> ParseQueuedError(const msghdr& message);

// The sequence of the probe an error quotes, from the payload the kernel
// hands back with it (`quoted`, which starts where the probe's own payload
// did for udp, and at the echo header for icmp): icmp, the echo request's
// sequence; udp, the two bytes the probe carries first (big-endian). nullopt
// when the router quoted too little to hold it, and for tcp, whose kernel
// made the SYN's sequence.
[[nodiscard]] std::optional<uint16_t> QuotedSequence(ProbeProtocol protocol, std::span<const uint8_t> quoted);

// What `error` says about the probe of `protocol` to `destination` that is
// waiting with `sequence`, whose `quoted` payload came with it, by the rules
// of the raw engines (probe_core.h):
//  - it must be about that destination (and a tcp or udp probe's
//    `destination_port`), and where the quote holds a sequence it must be
//    the probe's: a late error of an earlier probe answers nothing;
//  - time exceeded from anyone: kHop (kReached when its sender is the
//    destination);
//  - destination unreachable, tcp and udp only: kReached from the
//    destination itself, kRefused from anyone else. An icmp probe takes no
//    unreachable message, as a raw socket's does not;
//  - anything else: kNone.
[[nodiscard]] ProbeVerdict JudgeQueuedError(ProbeProtocol protocol, const IpAddress& destination,
                                            uint16_t destination_port, uint16_t sequence, const QueuedError& error,
                                            std::span<const uint8_t> quoted);
