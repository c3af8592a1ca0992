// IP address texts: parsing, the one printed form every report and log
// uses, and the equality that tells whether a probe reached its destination.
//
// Printed form: dotted decimal for IPv4 and for IPv4-mapped IPv6 addresses
// (::ffff:a.b.c.d), RFC 5952 (lower case, longest zero run as "::") for the
// rest of IPv6. Texts with a "%zone" suffix, host names and anything with
// surrounding blanks are not addresses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

struct IpAddress {
  // AF_INET or AF_INET6. An IPv4-mapped text parses as AF_INET6; Unmapped()
  // turns it into the IPv4 address it stands for.
  int family = AF_INET;
  in_addr v4{};
  in6_addr v6{};

  bool IsIpv4Mapped() const;
  // IPv4 itself, or the IPv4 address inside an IPv4-mapped IPv6 address.
  bool IsIpv4Like() const { return family == AF_INET || IsIpv4Mapped(); }
  IpAddress Unmapped() const;
};

std::optional<IpAddress> ParseIpAddress(std::string_view text);

std::string FormatIpAddress(const IpAddress& address);
std::string FormatInAddr(const in_addr& address);
// IPv4-mapped addresses print as dotted decimal.
std::string FormatIn6Addr(const in6_addr& address);
// The address of a socket address; an IPv6 address with a scope gets "%"
// and the interface name (or the index when no interface has it).
// Empty for families other than IPv4 and IPv6 or a short length.
std::string FormatSockaddr(const sockaddr* address, socklen_t length);

// The address of a socket address, without its port or scope; nullopt for
// families other than IPv4 and IPv6 or a short length.
std::optional<IpAddress> SockaddrIpAddress(const sockaddr* address, socklen_t length);

// The other way round: the socket address of `address` and `port` in
// `out` (IPv4 unmapped, as AF_INET), and its length.
socklen_t SockaddrOf(const IpAddress& address, uint16_t port, sockaddr_storage& out);

// The printed address alone, without any scope (as interface address lists
// show it); nullopt for null or non-IP socket addresses.
std::optional<std::string> PrintSockaddrAddress(const sockaddr* address);

// The printed form of `text`, or nullopt when it is no IP address.
std::optional<std::string> CanonicalAddress(std::string_view text);

// True when both texts are IP addresses with the same printed form, so
// "::ffff:192.0.2.1" equals "192.0.2.1" and "2001:DB8::7" equals
// "2001:db8::7"; "???" and zoned texts equal nothing, not even themselves.
bool AddressEqual(std::string_view a, std::string_view b);
