// Address parsing and printing on top of inet_pton, with an RFC 5952
// printer of our own: glibc's inet_ntop prints IPv4-compatible addresses
// (::a.b.c.d) in mixed notation, which RFC 5952 keeps for mapped ones only.
#include "packet/ip_address.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

bool IpAddress::IsIpv4Mapped() const { return family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6); }

IpAddress IpAddress::Unmapped() const {
  if (!IsIpv4Mapped()) return *this;
  IpAddress result;
  result.family = AF_INET;
  std::memcpy(&result.v4, &v6.s6_addr[12], 4);
  return result;
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  // The longest text inet_pton takes is a full IPv6 address ending in
  // dotted decimal, 45 characters; terminated on the stack, as every
  // answer's address may be parsed.
  char terminated[INET6_ADDRSTRLEN];
  if (text.size() >= sizeof terminated || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(terminated, text.data(), text.size());
  terminated[text.size()] = '\0';
  IpAddress address;
  if (inet_pton(AF_INET, terminated, &address.v4) == 1) {
    address.family = AF_INET;
    return address;
  }
  if (inet_pton(AF_INET6, terminated, &address.v6) == 1) {
    address.family = AF_INET6;
    return address;
  }
  return std::nullopt;
}

// Printed by hand: an address is printed for every answer a probe gets,
// and inet_ntop and snprintf go through the printf machinery each time.
std::string FormatInAddr(const in_addr& address) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
  char text[INET_ADDRSTRLEN];
  size_t length = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text[length++] = '.';
    const unsigned value = bytes[i];
    if (value >= 100) text[length++] = static_cast<char>('0' + value / 100);
    if (value >= 10) text[length++] = static_cast<char>('0' + value / 10 % 10);
    text[length++] = static_cast<char>('0' + value % 10);
  }
  return std::string(text, length);
}

std::string FormatIn6Addr(const in6_addr& address) {
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    in_addr v4;
    std::memcpy(&v4, &address.s6_addr[12], 4);
    return FormatInAddr(v4);
  }
  uint16_t words[8];
  for (int i = 0; i < 8; ++i)
    words[i] = static_cast<uint16_t>(address.s6_addr[2 * i] << 8 | address.s6_addr[2 * i + 1]);

  // The first longest run of at least two zero words becomes "::".
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }

  static constexpr char kHex[] = "0123456789abcdef";
  char text[INET6_ADDRSTRLEN];
  size_t length = 0;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      text[length++] = ':';
      text[length++] = ':';
      i += best_length - 1;
      continue;
    }
    if (length > 0 && text[length - 1] != ':') text[length++] = ':';
    // Lowercase hex without leading zeros, as "%x" prints it.
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (words[i] >> shift) & 0xf;
      if (digit == 0 && !started && shift > 0) continue;
      started = true;
      text[length++] = kHex[digit];
    }
  }
  return std::string(text, length);
}

std::string FormatIpAddress(const IpAddress& address) {
  return address.family == AF_INET ? FormatInAddr(address.v4) : FormatIn6Addr(address.v6);
}

std::string FormatSockaddr(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return "";
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return FormatInAddr(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::string text = FormatIn6Addr(v6->sin6_addr);
    if (v6->sin6_scope_id != 0 && !IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      char name[IF_NAMESIZE];
      text += '%';
      text += if_indextoname(v6->sin6_scope_id, name) ? std::string(name) : std::to_string(v6->sin6_scope_id);
    }
    return text;
  }
  return "";
}

std::optional<IpAddress> SockaddrIpAddress(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::nullopt;
  IpAddress ip;
  ip.family = address->sa_family;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    ip.v4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    return ip;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    ip.v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return ip;
  }
  return std::nullopt;
}

std::optional<std::string> PrintSockaddrAddress(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) return FormatInAddr(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  if (address->sa_family == AF_INET6) return FormatIn6Addr(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return std::nullopt;
}

std::optional<std::string> CanonicalAddress(std::string_view text) {
  std::optional<IpAddress> address = ParseIpAddress(text);
  if (!address) return std::nullopt;
  return FormatIpAddress(*address);
}

// Compared as addresses, not printed: one printed form is one address
// (IPv4-mapped ones print as the IPv4 address they hold).
bool AddressEqual(std::string_view a, std::string_view b) {
  std::optional<IpAddress> left = ParseIpAddress(a);
  if (!left) return false;
  if (a == b) return true;
  std::optional<IpAddress> right = ParseIpAddress(b);
  if (!right) return false;
  const IpAddress x = left->Unmapped();
  const IpAddress y = right->Unmapped();
  if (x.family != y.family) return false;
  return x.family == AF_INET ? std::memcmp(&x.v4, &y.v4, sizeof x.v4) == 0
                             : std::memcmp(&x.v6, &y.v6, sizeof x.v6) == 0;
}

socklen_t SockaddrOf(const IpAddress& address, uint16_t port, sockaddr_storage& out) {
  out = {};
  if (address.IsIpv4Like()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_addr = address.Unmapped().v4;
    v4->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  v6->sin6_family = AF_INET6;
  v6->sin6_addr = address.v6;
  v6->sin6_port = htons(port);
  return sizeof(sockaddr_in6);
}
