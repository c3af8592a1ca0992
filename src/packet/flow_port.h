// What keeps a target's probes on one flow: the source port of its tcp or
// udp probes, the checksum of its echo requests.
//
// Routers that balance load per flow hash the addresses, the protocol and
// both ports, or the addresses and the first 32 bits of the transport
// header (for ICMP: type, code and checksum); a run whose probes changed any
// of them would trace several paths at once, and a target whose flow changed
// from run to run would show path changes that are not there. So every
// probe of a target leaves from one port, or carries one checksum, chosen
// by a stable hash of the target.
//
// The ports lie above Linux's default ephemeral range (32768-60999), so the
// kernel does not hand them to connections of its own. Nothing listens on
// them: the kernel answers a destination's SYN-ACK with a RST, so no
// connection is ever completed.
#pragma once

#include <cstdint>

constexpr uint16_t kFirstFlowSourcePort = 61000;
constexpr uint16_t kFlowSourcePortCount = 4536;  // 61000 .. 65535

// A port in [kFirstFlowSourcePort, 65535] for `hash` (any well-mixed 64-bit
// hash of the target's identity).
[[nodiscard]] constexpr uint16_t FlowSourcePort(uint64_t hash) {
  return static_cast<uint16_t>(kFirstFlowSourcePort + hash % kFlowSourcePortCount);
}

// The checksum of an icmp target's echo requests (MakeProbePayload in
// icmp_packet.h) for `hash` (any well-mixed 64-bit hash of the target's
// identity): in 1..0xfffe, clear of 0 and 0xffff, the two zeros of
// ones'-complement, which would both come out as 0.
[[nodiscard]] constexpr uint16_t FlowEchoChecksum(uint64_t hash) { return static_cast<uint16_t>(1 + hash % 0xfffe); }
