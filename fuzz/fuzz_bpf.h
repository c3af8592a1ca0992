// A classic BPF interpreter for the fuzz targets, enough for the probe
// sockets' kernel filters: it runs a program over a packet as the kernel
// would, and an instruction it does not know breaks the fuzz property.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_packets.h"

namespace fuzz_packets {

inline std::optional<uint32_t> LoadBigEndian(const Bytes& packet, uint64_t offset, unsigned size) {
  if (offset + size > packet.size()) return std::nullopt;
  uint32_t value = 0;
  for (unsigned i = 0; i < size; ++i) value = value << 8 | packet[offset + i];
  return value;
}

inline bool FilterJumps(const sock_filter& op, uint32_t a, uint32_t x) {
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
      FuzzRequire(false, "the filter uses only JA, JEQ, JGT, JGE and JSET");
      return false;
  }
}

inline uint32_t FilterAlu(const sock_filter& op, uint32_t a, uint32_t x) {
  const uint32_t operand = BPF_SRC(op.code) == BPF_X ? x : op.k;
  switch (BPF_OP(op.code)) {
    case BPF_ADD:
      return a + operand;
    case BPF_AND:
      return a & operand;
    case BPF_LSH:
      return operand < 32 ? a << operand : 0;
    default:
      FuzzRequire(false, "the filter uses only ADD, AND and LSH");
      return 0;
  }
}

// Returns the number of bytes the kernel would keep (0: dropped); a load
// past the end drops.
inline uint32_t RunFilter(const std::vector<sock_filter>& program, const Bytes& packet) {
  uint32_t a = 0, x = 0;
  for (size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& op = program[pc];
    const unsigned size = BPF_SIZE(op.code) == BPF_W ? 4 : BPF_SIZE(op.code) == BPF_H ? 2 : 1;
    std::optional<uint32_t> loaded;
    switch (BPF_CLASS(op.code)) {
      case BPF_LD:
        if (BPF_MODE(op.code) == BPF_ABS)
          loaded = LoadBigEndian(packet, op.k, size);
        else if (BPF_MODE(op.code) == BPF_IND)
          loaded = LoadBigEndian(packet, uint64_t{x} + op.k, size);
        else if (BPF_MODE(op.code) == BPF_IMM)
          loaded = op.k;
        else
          FuzzRequire(false, "the filter uses only ABS, IND and IMM loads");
        if (!loaded) return 0;
        a = *loaded;
        break;
      case BPF_LDX:
        if (BPF_MODE(op.code) == BPF_MSH) {
          loaded = LoadBigEndian(packet, op.k, 1);
          if (!loaded) return 0;
          x = (*loaded & 0xf) * 4;
        } else {
          FuzzRequire(BPF_MODE(op.code) == BPF_IMM, "the filter uses only MSH and IMM index loads");
          x = op.k;
        }
        break;
      case BPF_ALU:
        a = FilterAlu(op, a, x);
        break;
      case BPF_MISC:
        FuzzRequire(BPF_MISCOP(op.code) == BPF_TAX, "the filter uses only TAX of the miscellaneous");
        x = a;
        break;
      case BPF_JMP:
        if (BPF_OP(op.code) == BPF_JA) {
          pc += op.k;
        } else {
          pc += FilterJumps(op, a, x) ? op.jt : op.jf;
        }
        break;
      case BPF_RET:
        return op.k;
      default:
        FuzzRequire(false, "the filter uses only loads, arithmetic, jumps and returns");
    }
  }
  FuzzRequire(false, "the filter returns a verdict before its end");
  return 0;
}

}  // namespace fuzz_packets
