// A classic BPF interpreter, enough for the probe sockets' kernel filters:
// it runs a program over a packet as the kernel would. Header-only and free
// of any test framework, so that the unit tests (bpf_interpreter.h) and the
// fuzz targets (fuzz/fuzz_bpf.h) run the same one, each failing in its own
// way on an instruction it does not know.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace classic_bpf {

// Big-endian, as BPF loads are; nothing past the end.
inline std::optional<uint32_t> Load(std::span<const uint8_t> packet, uint64_t offset, unsigned size) {
  if (offset + size > packet.size()) return std::nullopt;
  uint32_t value = 0;
  for (unsigned i = 0; i < size; ++i) value = value << 8 | packet[offset + i];
  return value;
}

// nullopt: a jump it does not know.
inline std::optional<bool> Jumps(const sock_filter& op, uint32_t a, uint32_t x) {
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
      return std::nullopt;
  }
}

// nullopt: an operation it does not know.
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
      return std::nullopt;
  }
}

// Returns the filter's verdict (bytes to keep; 0 drops); loads past the end
// drop the packet, as in the kernel. An instruction it does not know, or a
// program that runs off its end, calls `unsupported` with what it met (a
// std::string) and drops the packet.
template <typename Unsupported>
uint32_t Run(std::span<const sock_filter> program, std::span<const uint8_t> packet, Unsupported&& unsupported) {
  auto fail = [&](const char* what, size_t pc) {
    unsupported(std::string(what) + " at " + std::to_string(pc));
    return uint32_t{0};
  };
  uint32_t a = 0, x = 0;
  for (size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& op = program[pc];
    const unsigned size = BPF_SIZE(op.code) == BPF_W ? 4 : BPF_SIZE(op.code) == BPF_H ? 2 : 1;
    std::optional<uint32_t> value;
    switch (BPF_CLASS(op.code)) {
      case BPF_LD:
        if (BPF_MODE(op.code) == BPF_ABS) {
          value = Load(packet, op.k, size);
        } else if (BPF_MODE(op.code) == BPF_IND) {
          value = Load(packet, uint64_t{x} + op.k, size);
        } else if (BPF_MODE(op.code) == BPF_IMM) {
          value = op.k;
        } else {
          return fail("unsupported load mode", pc);
        }
        if (!value) return 0;
        a = *value;
        break;
      case BPF_LDX:
        if (BPF_MODE(op.code) == BPF_MSH) {
          value = Load(packet, op.k, 1);
          if (!value) return 0;
          x = (*value & 0xf) * 4;
        } else if (BPF_MODE(op.code) == BPF_IMM) {
          x = op.k;
        } else {
          return fail("unsupported ldx mode", pc);
        }
        break;
      case BPF_ALU:
        value = Alu(op, a, x);
        if (!value) return fail("unsupported alu operation", pc);
        a = *value;
        break;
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
          const std::optional<bool> taken = Jumps(op, a, x);
          if (!taken) return fail("unsupported jump", pc);
          pc += *taken ? op.jt : op.jf;
        }
        break;
      case BPF_RET:
        return op.k;
      default:
        return fail("unsupported instruction class", pc);
    }
  }
  unsupported(std::string("program ran off its end"));
  return 0;
}

}  // namespace classic_bpf
