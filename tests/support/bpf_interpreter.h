// A classic BPF interpreter, enough for the probe sockets' kernel filters,
// so that tests can run a program over crafted packets as the kernel
// would. An instruction it does not know fails the test.
#pragma once

#include <gtest/gtest.h>
#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "support/packet_bytes.h"

namespace bpf_detail {

inline std::optional<uint32_t> Load(const Bytes& packet, uint32_t offset, int size) {
  if (size_t{offset} + static_cast<size_t>(size) > packet.size()) return std::nullopt;
  uint32_t value = 0;
  for (int i = 0; i < size; ++i) value = value << 8 | packet[offset + i];
  return value;
}

inline bool Jumps(const sock_filter& op, uint32_t a, uint32_t x) {
  const uint32_t operand = BPF_SRC(op.code) == BPF_X ? x : op.k;
  switch (BPF_OP(op.code)) {
    case BPF_JEQ:
      return a == operand;
    case BPF_JGT:
      return a > operand;
    case BPF_JGE:
      return a >= operand;
    case BPF_JSET:
      return (a & operand) != 0;
    default:
      ADD_FAILURE() << "unsupported jump";
      return false;
  }
}

inline std::optional<uint32_t> Alu(const sock_filter& op, uint32_t a, uint32_t x) {
  const uint32_t operand = BPF_SRC(op.code) == BPF_X ? x : op.k;
  switch (BPF_OP(op.code)) {
    case BPF_ADD:
      return a + operand;
    case BPF_AND:
      return a & operand;
    case BPF_LSH:
      return operand < 32 ? a << operand : 0;
    case BPF_RSH:
      return operand < 32 ? a >> operand : 0;
    default:
      ADD_FAILURE() << "unsupported alu operation";
      return std::nullopt;
  }
}

}  // namespace bpf_detail

// Returns the filter's verdict (bytes to keep; 0 drops). Loads past the end
// drop the packet, as in the kernel.
inline uint32_t RunFilter(const std::vector<sock_filter>& program, const Bytes& packet) {
  using bpf_detail::Load;
  uint32_t a = 0, x = 0;
  for (size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& op = program[pc];
    const int size = BPF_SIZE(op.code) == BPF_W ? 4 : BPF_SIZE(op.code) == BPF_H ? 2 : 1;
    switch (BPF_CLASS(op.code)) {
      case BPF_LD: {
        std::optional<uint32_t> value;
        if (BPF_MODE(op.code) == BPF_ABS) {
          value = Load(packet, op.k, size);
        } else if (BPF_MODE(op.code) == BPF_IND) {
          value = Load(packet, x + op.k, size);
        } else if (BPF_MODE(op.code) == BPF_IMM) {
          value = op.k;
        } else {
          ADD_FAILURE() << "unsupported load mode at " << pc;
        }
        if (!value) return 0;
        a = *value;
        break;
      }
      case BPF_LDX:
        if (BPF_MODE(op.code) == BPF_MSH) {
          std::optional<uint32_t> value = Load(packet, op.k, 1);
          if (!value) return 0;
          x = (*value & 0xf) * 4;
        } else if (BPF_MODE(op.code) == BPF_IMM) {
          x = op.k;
        } else {
          ADD_FAILURE() << "unsupported ldx mode at " << pc;
          return 0;
        }
        break;
      case BPF_ALU: {
        std::optional<uint32_t> value = bpf_detail::Alu(op, a, x);
        if (!value) return 0;
        a = *value;
        break;
      }
      case BPF_MISC:
        if (BPF_MISCOP(op.code) == BPF_TAX) {
          x = a;
        } else {
          a = x;
        }
        break;
      case BPF_JMP:
        if (BPF_OP(op.code) == BPF_JA) {
          pc += op.k;
        } else {
          pc += bpf_detail::Jumps(op, a, x) ? op.jt : op.jf;
        }
        break;
      case BPF_RET:
        return op.k;
      default:
        ADD_FAILURE() << "unsupported instruction class at " << pc;
        return 0;
    }
  }
  ADD_FAILURE() << "program ran off its end";
  return 0;
}
