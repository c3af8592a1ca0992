// The pieces of classic BPF programs that the kernel filters of probe
// sockets are written with.
#pragma once

#include <linux/filter.h>

#include <cstdint>

namespace bpf {

// What a program returns to accept the whole packet.
inline constexpr uint32_t kAcceptWhole = 0xffffffff;

inline sock_filter Statement(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
inline sock_filter Jump(uint16_t code, uint32_t k, uint8_t if_true, uint8_t if_false) {
  return BPF_JUMP(code, k, if_true, if_false);
}

}  // namespace bpf
