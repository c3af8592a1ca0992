// The kernel filters of the sockets that tcp and udp probes are answered on.
#include "packet/transport_filter.h"

#include "packet/bpf_program.h"

#include <netinet/in.h>

namespace {

constexpr uint32_t kIcmpErrorHeader = 8;  // type, code, checksum, 4 fixed bytes
constexpr uint32_t kQuotedIpv4Protocol = kIcmpErrorHeader + 9;
constexpr uint32_t kQuotedIpv6NextHeader = kIcmpErrorHeader + 6;
constexpr uint32_t kQuotedIpv6SourcePort = kIcmpErrorHeader + 40;
constexpr uint32_t kTcpFlags = 13;

using bpf::Jump;
using bpf::kAcceptWhole;
using bpf::Statement;

// X := where the message starts: after the IPv4 header, at 0 for IPv6.
sock_filter MessageStart(IcmpVersion version) {
  return version == IcmpVersion::kV4 ? Statement(BPF_LDX | BPF_B | BPF_MSH, 0) : Statement(BPF_LDX | BPF_IMM, 0);
}

// Ends a program whose accumulator holds a port: accepts it within
// [first, last], drops it otherwise. `then` are the checks that follow a
// port within range, each jumping to the returns below them.
void EndWithPortRange(std::vector<sock_filter>& program, uint16_t first, uint16_t last,
                      const std::vector<sock_filter>& then) {
  const auto rest = static_cast<uint8_t>(then.size());
  // From the first jump: over the second jump, `then` and the accept.
  program.push_back(Jump(BPF_JMP | BPF_JGE | BPF_K, first, 0, static_cast<uint8_t>(rest + 2)));
  program.push_back(Jump(BPF_JMP | BPF_JGT | BPF_K, last, static_cast<uint8_t>(rest + 1), 0));
  program.insert(program.end(), then.begin(), then.end());
  program.push_back(Statement(BPF_RET | BPF_K, kAcceptWhole));
  program.push_back(Statement(BPF_RET | BPF_K, 0));
}

}  // namespace

std::vector<sock_filter> QuotedProbeFilter(IcmpVersion version, TransportProtocol protocol, uint16_t first_port,
                                           uint16_t last_port) {
  const bool v4 = version == IcmpVersion::kV4;
  const uint32_t time_exceeded = v4 ? icmp_type::kTimeExceeded4 : icmp_type::kTimeExceeded6;
  const uint32_t unreachable = v4 ? icmp_type::kDestinationUnreachable4 : icmp_type::kDestinationUnreachable6;
  // The quoted source port takes 6 instructions from 6 on for IPv4 (they
  // follow the quoted header's length), 1 for IPv6; then come the two range
  // jumps, the accept and the drop. A jump at instruction 3 reaches the
  // drop by skipping this many; one at 5, two fewer.
  const uint8_t port_loads = v4 ? 6 : 1;
  const auto skip_to_drop_from_3 = static_cast<uint8_t>(port_loads + 5);
  const auto skip_to_drop_from_5 = static_cast<uint8_t>(skip_to_drop_from_3 - 2);
  std::vector<sock_filter> program = {
      MessageStart(version),
      /* 1 */ Statement(BPF_LD | BPF_B | BPF_IND, 0),
      /* 2 */ Jump(BPF_JMP | BPF_JEQ | BPF_K, time_exceeded, 1, 0),
      /* 3 */ Jump(BPF_JMP | BPF_JEQ | BPF_K, unreachable, 0, skip_to_drop_from_3),
      /* 4 */ Statement(BPF_LD | BPF_B | BPF_IND, v4 ? kQuotedIpv4Protocol : kQuotedIpv6NextHeader),
      /* 5 */ Jump(BPF_JMP | BPF_JEQ | BPF_K, IpProtocolNumber(protocol), 0, skip_to_drop_from_5),
  };
  if (v4) {
    // X := the outer header's length plus the quoted header's.
    const std::vector<sock_filter> quoted_port = {
        /* 6 */ Statement(BPF_LD | BPF_B | BPF_IND, kIcmpErrorHeader),
        /* 7 */ Statement(BPF_ALU | BPF_AND | BPF_K, 0x0f),
        /* 8 */ Statement(BPF_ALU | BPF_LSH | BPF_K, 2),
        /* 9 */ Statement(BPF_ALU | BPF_ADD | BPF_X, 0),
        /* 10 */ Statement(BPF_MISC | BPF_TAX, 0),
        /* 11 */ Statement(BPF_LD | BPF_H | BPF_IND, kIcmpErrorHeader),
    };
    program.insert(program.end(), quoted_port.begin(), quoted_port.end());
  } else {
    program.push_back(/* 6 */ Statement(BPF_LD | BPF_H | BPF_IND, kQuotedIpv6SourcePort));
  }
  EndWithPortRange(program, first_port, last_port, {});
  return program;
}

std::vector<sock_filter> TransportAnswerFilter(IcmpVersion version, TransportProtocol protocol, uint16_t first_port,
                                               uint16_t last_port) {
  // A := the destination port.
  std::vector<sock_filter> program = {MessageStart(version), Statement(BPF_LD | BPF_H | BPF_IND, 2)};
  std::vector<sock_filter> flags;
  if (protocol == TransportProtocol::kTcp) {
    flags = {
        Statement(BPF_LD | BPF_B | BPF_IND, kTcpFlags),
        Jump(BPF_JMP | BPF_JSET | BPF_K, tcp_flag::kAck, 0, 2),
        Jump(BPF_JMP | BPF_JSET | BPF_K, tcp_flag::kSyn | tcp_flag::kRst, 0, 1),
    };
  }
  EndWithPortRange(program, first_port, last_port, flags);
  return program;
}
