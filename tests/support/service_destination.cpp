// Dropping echo requests and listening on TCP ports at the test network's
// destination.
#include "support/service_destination.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "support/subprocess.h"

namespace {

Status Nft(const TestNet& net, const std::string& command) {
  SubprocessOptions options;
  // The whole nft command travels as one argument, with no shell between, so its braces and
  // semicolons need no quoting.
  options.argv = net.ExecArgv("dst", {"nft", command});
  Result<SubprocessResult> run = RunSubprocess(options);
  if (!run.ok()) return run.error();
  if (!run.value().ExitedWith(0)) {
    return Error("nft " + command + ": " + run.value().Describe() + ": " + run.value().stderrText);
  }
  return Status::Ok();
}

// A socket of `family` listening on `port` of every address, IPv6 apart
// from IPv4.
Result<UniqueFd> Listen(int family, uint16_t port) {
  // Close-on-exec keeps the listener out of programs started later, such as nft, where an
  // inherited copy would hold the port open.
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error("socket: " + SystemErrorText(errno));
  const int one = 1;
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound;
  if (family == AF_INET6) {
    // Open binds the same port for both families. Without this option the IPv6 wildcard socket
    // would claim IPv4 as well and collide with the IPv4 listener, so a failure here is fatal,
    // unlike one of SO_REUSEADDR.
    if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
      return Error("IPV6_V6ONLY: " + SystemErrorText(errno));
    }
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(port);
    bound = bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any);
  } else {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    bound = bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any);
  }
  if (bound != 0) return Error("bind port " + std::to_string(port) + ": " + SystemErrorText(errno));
  // Listening is enough for the kernel to complete handshakes by itself; no accept call is needed
  // for a SYN to be answered.
  if (listen(fd.get(), SOMAXCONN) != 0)
    return Error("listen port " + std::to_string(port) + ": " + SystemErrorText(errno));
  return fd;
}

}  // namespace

Result<std::unique_ptr<ServiceDestination>> ServiceDestination::Open(const TestNet& net,
                                                                     const std::vector<uint16_t>& tcpPorts) {
  // Created before anything is changed at dst, so each early return below runs the destructor,
  // which undoes what was done so far.
  auto destination = std::make_unique<ServiceDestination>(Token{}, net);
  // Before the kernel's own answer, and apart from the fault table that
  // "testnet clear" removes.
  const std::string table = std::string("inet ") + kEchoDropTable;
  Status dropped = Nft(net, "add table " + table);
  // Set as soon as the table exists, not after the last rule: if adding the chain or a rule fails,
  // the destructor still has a table to delete.
  destination->echoDropped_ = dropped.ok();
  if (dropped.ok()) {
    dropped = Nft(net, "add chain " + table + " input { type filter hook input priority -20; policy accept; }");
  }
  // An inet table sees both IP versions, so one chain holds the ICMP and the ICMPv6 rule.
  if (dropped.ok()) dropped = Nft(net, "add rule " + table + " input icmp type echo-request drop");
  if (dropped.ok()) dropped = Nft(net, "add rule " + table + " input icmpv6 type echo-request drop");
  if (!dropped.ok()) return dropped.error();

  // The callback returns nothing, so its own failure is carried out in this variable, while
  // `entered` tells whether the namespace could be used at all. Both have to be checked.
  Status listening;
  Status entered = net.InNamespace("dst", [&] {
    for (uint16_t port : tcpPorts) {
      for (int family : {AF_INET, AF_INET6}) {
        Result<UniqueFd> listener = Listen(family, port);
        if (!listener.ok()) {
          listening = listener.error();
          return;
        }
        // A socket stays in the namespace it was created in, so the listeners keep serving dst
        // after the callback has ended.
        destination->listeners_.push_back(std::move(listener.value()));
      }
    }
  });
  if (!entered.ok()) return entered.error();
  if (!listening.ok()) return listening.error();
  return destination;
}

// The table is deleted in the body, before the members go, so echo requests pass again just before
// the listeners close. net_ is a reference and must still be valid here.
ServiceDestination::~ServiceDestination() {
  // Nowhere to report a failure; a network taken down first has no table left.
  if (echoDropped_) (void)Nft(net_, std::string("delete table inet ") + kEchoDropTable);
}
