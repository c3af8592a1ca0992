// Loopback ports for tests that start servers of their own.
#include "support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/unique_fd.h"

Result<int> PickFreeLoopbackPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error("socket: " + SystemErrorText(errno));
  // The port stays 0, which asks the kernel to pick a free one; getsockname then reads back its
  // choice.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Error("bind: " + SystemErrorText(errno));
  }
  // The socket closes on return, so a server can bind the port, but another process may take it
  // first. Callers should use it soon.
  return static_cast<int>(ntohs(address.sin_port));
}

uint16_t FreePort() {
  Result<int> port = PickFreeLoopbackPort();
  return port.ok() ? static_cast<uint16_t>(port.value()) : 0;
}
