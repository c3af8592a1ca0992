// Bytes of crafted packets for the tables of received messages: pieces
// joined in order, and an Internet checksum stored where a header keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "packet/icmp_packet.h"

using Bytes = std::vector<uint8_t>;

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The checksum of `bytes`, its own two bytes at `offset` taken as zero,
// stored there big-endian.
inline void PutChecksum(Bytes& bytes, size_t offset) {
  bytes[offset] = bytes[offset + 1] = 0;
  const uint16_t checksum = InternetChecksum(bytes);
  bytes[offset] = static_cast<uint8_t>(checksum >> 8);
  bytes[offset + 1] = static_cast<uint8_t>(checksum);
}
