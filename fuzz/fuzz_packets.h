// Packets made of fuzz input for the probe answer targets: bytes taken from
// the input, addresses, the IPv4 header a raw socket puts first, and ICMP
// error messages that quote a datagram, with or without an RFC 4884
// extension structure.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "packet/icmp_packet.h"
#include "packet/ip_address.h"

namespace fuzz_packets {

using Bytes = std::vector<uint8_t>;

// Exactly `size` bytes: the input's next ones, zero-padded when it runs out.
inline Bytes Take(FuzzedDataProvider& input, size_t size) {
  Bytes bytes = input.ConsumeBytes<uint8_t>(size);
  bytes.resize(size, 0);
  return bytes;
}

inline void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

inline void PutChecksum(Bytes& bytes, size_t offset) {
  bytes[offset] = bytes[offset + 1] = 0;
  const uint16_t checksum = InternetChecksum(bytes);
  bytes[offset] = static_cast<uint8_t>(checksum >> 8);
  bytes[offset + 1] = static_cast<uint8_t>(checksum);
}

// The IPv4 header a raw socket delivers before the message: any length the
// header length field allows, the field itself always right.
inline Bytes OuterIpv4Header(FuzzedDataProvider& input) {
  const uint8_t words = input.ConsumeIntegralInRange<uint8_t>(5, 15);
  Bytes header = Take(input, size_t{words} * 4);
  header[0] = static_cast<uint8_t>((header[0] & 0xf0) | words);
  return header;
}

// An address of the version's family from 16 bytes of input.
inline IpAddress AddressFrom(IcmpVersion version, const Bytes& bytes) {
  IpAddress address;
  if (version == IcmpVersion::kV4) {
    address.family = AF_INET;
    std::copy(bytes.begin(), bytes.begin() + 4, reinterpret_cast<uint8_t*>(&address.v4));
  } else {
    address.family = AF_INET6;
    std::copy(bytes.begin(), bytes.begin() + 16, reinterpret_cast<uint8_t*>(&address.v6));
  }
  return address;
}

// The address's bytes as they stand in a packet.
inline Bytes AddressBytes(const IpAddress& address) {
  std::span<const uint8_t> bytes = WireBytes(address.family == AF_INET6 ? IcmpVersion::kV6 : IcmpVersion::kV4, address);
  return Bytes(bytes.begin(), bytes.end());
}

// The same address with one bit of its last byte flipped.
inline IpAddress Another(const IpAddress& address) {
  IpAddress other = address;
  if (other.family == AF_INET) {
    reinterpret_cast<uint8_t*>(&other.v4)[3] ^= 1;
  } else {
    other.v6.s6_addr[15] ^= 1;
  }
  return other;
}

// An ICMP or ICMPv6 error message of `type` (any code and checksum) whose
// body holds `quoted`: as it is, or padded and followed by an RFC 4884
// extension structure that the length field points at.
inline Bytes IcmpErrorQuoting(IcmpVersion version, uint8_t type, Bytes quoted, FuzzedDataProvider& input) {
  const bool v4 = version == IcmpVersion::kV4;
  Bytes message = {type, input.ConsumeIntegral<uint8_t>(), input.ConsumeIntegral<uint8_t>(),
                   input.ConsumeIntegral<uint8_t>()};
  Bytes fixed = Take(input, 4);
  const size_t lengthField = v4 ? 1 : 0;
  const size_t wordSize = v4 ? 4 : 8;
  if (input.ConsumeBool()) {
    quoted.resize((quoted.size() + wordSize - 1) / wordSize * wordSize, 0);
    fixed[lengthField] = static_cast<uint8_t>(quoted.size() / wordSize);
    Bytes extension = {0x20, 0, 0, 0};
    Append(extension, input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 32)));
    PutChecksum(extension, 2);
    Append(message, fixed);
    Append(message, quoted);
    Append(message, extension);
  } else {
    fixed[lengthField] = 0;
    Append(message, fixed);
    Append(message, quoted);
  }
  return message;
}

}  // namespace fuzz_packets
