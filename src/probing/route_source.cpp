// The route lookup of a connected UDP socket.
#include "probing/route_source.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace {

// The dialer's words for a failed question; only built when one fails.
Error DialError(const IpAddress& destination, uint16_t port, const char* step, int cause) {
  const std::string host = FormatIpAddress(destination);
  const std::string bracketed = destination.family == AF_INET6 ? "[" + host + "]" : host;
  return Error("dial udp " + bracketed + ":" + std::to_string(port) + ": " + step + ": " + SystemErrorText(cause));
}

}  // namespace

Result<IpAddress> RouteSource(const IpAddress& destination, uint16_t port) {
  RouteAsker asker;
  return asker.Ask(destination, port);
}

Result<IpAddress> RouteAsker::Ask(const IpAddress& destination, uint16_t port) {
  sockaddr_storage remote{};
  const socklen_t length = SockaddrOf(destination, port, remote);
  const int family = remote.ss_family;
  UniqueFd& fd = family == AF_INET ? v4_ : v6_;
  if (fd.valid()) {
    // Connected before: AF_UNSPEC dissolves it and resets the source it
    // chose, which a new connect would otherwise keep.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    if (::connect(fd.get(), &unspecified, sizeof unspecified) != 0) fd.reset();
  }
  if (!fd.valid()) {
    fd = UniqueFd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return DialError(destination, port, "socket", errno);
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), length) != 0) {
    return DialError(destination, port, "connect", errno);
  }
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
    return DialError(destination, port, "getsockname", errno);
  }
  std::optional<IpAddress> address = SockaddrIpAddress(reinterpret_cast<const sockaddr*>(&local), local_length);
  if (!address) return DialError(destination, port, "getsockname", EAFNOSUPPORT);
  return *address;
}
