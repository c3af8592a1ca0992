// Parsing the metrics listen address and trying it before the web server
// does, for an error text that names the cause.
#include "metrics/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>

#include "base/unique_fd.h"

namespace {

Error AddressError(std::string_view text, std::string_view reason) {
  return Error("address \"" + std::string(text) + "\": " + std::string(reason));
}

}  // namespace

std::string ListenAddress::ToString() const {
  std::string port_text = std::to_string(port);
  return family == AF_INET6 ? "[" + host + "]:" + port_text : host + ":" + port_text;
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  ListenAddress address;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return AddressError(text, "missing ']'");
    host = text.substr(1, close - 1);
    // In "[::1]" the bracket closes at index 4 of 5 characters, so nothing follows it and the port
    // is missing.
    if (close + 1 >= text.size() || text[close + 1] != ':') return AddressError(text, "missing port");
    port = text.substr(close + 2);
    address.family = AF_INET6;
  } else {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return AddressError(text, "missing port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr ipv4;
    if (port.find(':') != std::string_view::npos && inet_pton(AF_INET, std::string(host).c_str(), &ipv4) != 1) {
      return AddressError(text, "an IPv6 address must be written in brackets");
    }
  }

  std::string host_text(host);
  unsigned char raw[sizeof(in6_addr)];
  if (inet_pton(address.family, host_text.c_str(), raw) != 1) {
    return AddressError(text, address.family == AF_INET6 ? "not an IPv6 address" : "not an IPv4 address");
  }
  // Printing the parsed bytes back normalises the spelling: "[0:0:0:0:0:0:0:1]:9469" gets the host
  // "::1".
  char printed[INET6_ADDRSTRLEN];
  inet_ntop(address.family, raw, printed, sizeof printed);
  address.host = printed;

  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so "80x" is caught by the end check.
  // The range is tested before the cast, which would turn 65536 into 0.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
    return AddressError(text, "port must be a number from 1 to 65535");
  }
  address.port = static_cast<uint16_t>(value);
  return address;
}

Status ProbeListen(const ListenAddress& address) {
  sockaddr_storage storage{};
  socklen_t length;
  if (address.family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    inet_pton(AF_INET6, address.host.c_str(), &in6->sin6_addr);
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.port);
    inet_pton(AF_INET, address.host.c_str(), &in4->sin_addr);
    length = sizeof *in4;
  }
  // Reads errno when called, so it must come straight after the call that failed.
  auto failed = [&](std::string_view step) {
    return Error("listen tcp " + address.ToString() + ": " + std::string(step) + ": " + SystemErrorText(errno));
  };
  UniqueFd fd(::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failed("socket");
  int on = 1;
  // Lets the bind succeed while old connections on the port are still in TIME_WAIT, as after a
  // restart.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps an IPv6 wildcard address from also claiming the port for IPv4.
  if (address.family == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return failed("bind");
  // The bind alone is not enough: on Linux two sockets with SO_REUSEADDR can both bind an address
  // while neither listens, and the conflict shows only here.
  if (::listen(fd.get(), 1) != 0) return failed("listen");
  return Status::Ok();
}
