// The test network's destination (scripts/testnet) as a host that offers a
// service but no echo: it drops every ICMP echo request (IPv4 and IPv6), as
// many firewalled servers do, and listens on TCP ports on all its addresses
// (the many destinations of AddManyDestinations included). Ports it does
// not listen on answer as a closed port does: RST for TCP, port
// unreachable for UDP.
//
//   Result<std::unique_ptr<ServiceDestination>> dst = ServiceDestination::Open(net);   // TCP 443
//   // tcp/443 and tcp/22 reach DST4 at hop 4; icmp ends in "???"
//
// Destroy it before the network: the destructor closes the listeners and
// lets echo requests through again.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "support/testnet.h"

class ServiceDestination {
 public:
  // The nftables table (inet family) at dst that drops the echo requests.
  static constexpr const char* kEchoDropTable = "testnet_no_echo";

  // Fails when the rule cannot be added or a port cannot be listened on;
  // nothing stays behind then.
  [[nodiscard]] static Result<std::unique_ptr<ServiceDestination>> Open(const TestNet& net,
                                                                        const std::vector<uint16_t>& tcpPorts = {443});
  ~ServiceDestination();
  ServiceDestination(const ServiceDestination&) = delete;
  ServiceDestination& operator=(const ServiceDestination&) = delete;

  struct Token {};  // Open makes them
  ServiceDestination(Token, const TestNet& net) : net_(net) {}

 private:
  const TestNet& net_;
  bool echoDropped_ = false;
  // IPv4 and IPv6 listeners, never accepted from: a probe's SYN-ACK is
  // answered by the prober's kernel with a RST, which leaves no connection.
  std::vector<UniqueFd> listeners_;
};
