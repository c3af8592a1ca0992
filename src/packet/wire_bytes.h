// Big-endian fields of packets, read and written in place. The caller has
// checked that the bytes are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline uint16_t ReadBe16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

inline uint32_t ReadBe32(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint32_t>(ReadBe16(bytes, offset)) << 16 | ReadBe16(bytes, offset + 2);
}

inline void PutBe16(std::span<uint8_t> bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<uint8_t>(value >> 8);
  bytes[offset + 1] = static_cast<uint8_t>(value);
}

inline void PutBe32(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
  PutBe16(bytes, offset, static_cast<uint16_t>(value >> 16));
  PutBe16(bytes, offset + 2, static_cast<uint16_t>(value));
}

// a + b in ones'-complement arithmetic (the carry out of 16 bits wraps
// round), on 16-bit values: what the Internet checksum sums with.
inline uint16_t OnesComplementAdd(uint16_t a, uint16_t b) {
  const uint32_t sum = uint32_t{a} + b;
  return static_cast<uint16_t>((sum & 0xffff) + (sum >> 16));
}
