// The `metrics: listen:` address: "IPv4:port" or "[IPv6]:port", with an IP
// literal (no host names) and a port from 1 to 65535. Parsed strictly here
// so that nothing of the web server's own port syntax (lists, "s" for TLS,
// "r" for redirects) can be reached from the configuration file.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

struct ListenAddress {
  int family = AF_INET;  // AF_INET or AF_INET6
  std::string host;      // printed form, without brackets
  uint16_t port = 0;

  // "127.0.0.1:9469", "[::1]:9469".
  std::string ToString() const;
};

// Errors read "address "<text>": <reason>".
Result<ListenAddress> ParseListenAddress(std::string_view text);

// Binds and listens on `address` once and closes the socket again, with the
// options the web server binds with, so that a busy or foreign address is
// reported with the system's reason: "listen tcp 127.0.0.1:9469: address
// already in use".
Status ProbeListen(const ListenAddress& address);
