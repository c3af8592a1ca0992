// The route lookup of a connected UDP socket.
#include "probing/route_source.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "base/unique_fd.h"

namespace {

std::string HostPort(const IpAddress& destination, uint16_t port) {
  const std::string host = FormatIpAddress(destination);
  const std::string bracketed = destination.family == AF_INET6 ? "[" + host + "]" : host;
  return bracketed + ":" + std::to_string(port);
}

}  // namespace

Result<IpAddress> RouteSource(const IpAddress& destination, uint16_t port) {
  const std::string dial = "dial udp " + HostPort(destination, port);
  sockaddr_storage remote{};
  socklen_t length = 0;
  if (destination.family == AF_INET) {
    auto* address = reinterpret_cast<sockaddr_in*>(&remote);
    address->sin_family = AF_INET;
    address->sin_addr = destination.v4;
    address->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else {
    auto* address = reinterpret_cast<sockaddr_in6*>(&remote);
    address->sin6_family = AF_INET6;
    address->sin6_addr = destination.v6;
    address->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  }
  UniqueFd fd(::socket(destination.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error(dial + ": socket: " + SystemErrorText(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), length) != 0) {
    return Error(dial + ": connect: " + SystemErrorText(errno));
  }
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
    return Error(dial + ": getsockname: " + SystemErrorText(errno));
  }
  std::optional<IpAddress> address = SockaddrIpAddress(reinterpret_cast<const sockaddr*>(&local), local_length);
  if (!address) return Error(dial + ": getsockname: " + SystemErrorText(EAFNOSUPPORT));
  return *address;
}
