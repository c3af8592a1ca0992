// The probe socket's kernel filter, in classic BPF.
#include "packet/icmp_filter.h"

#include "packet/bpf_program.h"

namespace {

// Offsets from the start of the ICMP message.
constexpr uint32_t kIdentifierOffset = 4;
// Time-exceeded header (8), quoted IP header (20 or 40), then the quoted
// echo's type, code and checksum (4).
constexpr uint32_t kQuotedIdentifierOffset4 = 8 + 20 + 4;
constexpr uint32_t kQuotedIdentifierOffset6 = 8 + 40 + 4;

using bpf::Jump;
using bpf::kAcceptWhole;
using bpf::Statement;

}  // namespace

std::vector<sock_filter> ProbeAnswerFilter(IcmpVersion version, uint16_t identifier) {
  const bool v4 = version == IcmpVersion::kV4;
  const uint32_t echo_reply = v4 ? icmp_type::kEchoReply4 : icmp_type::kEchoReply6;
  const uint32_t time_exceeded = v4 ? icmp_type::kTimeExceeded4 : icmp_type::kTimeExceeded6;
  const uint32_t quoted = v4 ? kQuotedIdentifierOffset4 : kQuotedIdentifierOffset6;
  // X holds where the ICMP message starts: after the IPv4 header, at 0 for
  // ICMPv6. Loads past the end of the packet make the kernel drop it.
  const sock_filter message_start = v4 ? Statement(BPF_LDX | BPF_B | BPF_MSH, 0) : Statement(BPF_LDX | BPF_IMM, 0);
  return {
      message_start,
      /* 1 */ Statement(BPF_LD | BPF_B | BPF_IND, 0),
      /* 2 */ Jump(BPF_JMP | BPF_JEQ | BPF_K, echo_reply, 0, 2),
      /* 3 */ Statement(BPF_LD | BPF_H | BPF_IND, kIdentifierOffset),
      /* 4 */ Jump(BPF_JMP | BPF_JA, 2, 0, 0),
      /* 5 */ Jump(BPF_JMP | BPF_JEQ | BPF_K, time_exceeded, 0, 3),
      /* 6 */ Statement(BPF_LD | BPF_H | BPF_IND, quoted),
      /* 7 */ Jump(BPF_JMP | BPF_JEQ | BPF_K, identifier, 0, 1),
      /* 8 */ Statement(BPF_RET | BPF_K, kAcceptWhole),
      /* 9 */ Statement(BPF_RET | BPF_K, 0),
  };
}
