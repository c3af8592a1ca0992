// Opening the datagram engine's sockets and reading what they receive and
// what their error queues hold.
#include "datagram_engine/datagram_socket.h"

#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "probing/kernel_stamp.h"

namespace {

Error SetupError(const char* op, int errnum) { return Error(std::string(op) + ": " + SystemErrorText(errnum)); }

// `source` as an address of `version`'s family; empty is the wildcard.
Result<IpAddress> SourceAddress(IcmpVersion version, const std::string& source) {
  const bool v4 = version == IcmpVersion::kV4;
  if (source.empty()) return *ParseIpAddress(v4 ? "0.0.0.0" : "::");
  std::optional<IpAddress> local = ParseIpAddress(source);
  if (!local || local->IsIpv4Like() != v4) {
    return Error("bind: " + source + (v4 ? " is not an IPv4 address" : " is not an IPv6 address"));
  }
  return v4 ? local->Unmapped() : *local;
}

// Receive stamps, and the ICMP errors of what the socket sends.
void AskForErrorsAndStamps(int fd, IcmpVersion version) {
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (version == IcmpVersion::kV4) {
    setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
  }
}

Status SetHops(int fd, IcmpVersion version, int64_t hops) {
  if (hops < INT_MIN || hops > INT_MAX) return SetupError("setsockopt", EINVAL);
  const int value = static_cast<int>(hops);
  const int result = version == IcmpVersion::kV4
                         ? setsockopt(fd, IPPROTO_IP, IP_TTL, &value, sizeof value)
                         : setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &value, sizeof value);
  if (result != 0) return SetupError("setsockopt", errno);
  return Status::Ok();
}

// Binds to `source` and `port`, or to another port when that one is taken:
// the flow's port is a preference, the probe is not lost for it.
Status BindPreferring(int fd, const IpAddress& source, uint16_t port) {
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage address;
  socklen_t length = SockaddrOf(source, port, address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return Status::Ok();
  if (errno != EADDRINUSE || port == 0) return SetupError("bind", errno);
  length = SockaddrOf(source, 0, address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return Status::Ok();
  return SetupError("bind", errno);
}

// The errors a socket reports for an ICMP message it also queued.
bool IsErrorOfQueuedMessage(int errnum) {
  switch (errnum) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case EPROTO:
    case EACCES:
    case EPERM:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

constexpr size_t kControlSize = 512;

// The kernel stamps received packets only while some socket asks for it,
// and turns stamping on late after the first request: one socket keeps it
// on for the life of the process.
void KeepReceiveStampsOn() {
  static const int keeper = [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    return fd;
  }();
  (void)keeper;
}

std::string NetName(IcmpVersion version) { return version == IcmpVersion::kV4 ? "ip4" : "ip6"; }

std::string ReadFirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

}  // namespace

Result<DatagramSocket> DatagramSocket::OpenEcho(IcmpVersion version, const std::string& source) {
  KeepReceiveStampsOn();
  Result<IpAddress> local = SourceAddress(version, source);
  if (!local.ok()) return local.error();
  const bool v4 = version == IcmpVersion::kV4;
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          v4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6));
  if (fd < 0) return SetupError("socket", errno);
  DatagramSocket socket(version, UniqueFd(fd), FormatIpAddress(local.value()), false);
  sockaddr_storage address;
  const socklen_t length = SockaddrOf(local.value(), 0, address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return SetupError("bind", errno);
  AskForErrorsAndStamps(fd, version);
  // The kernel puts its own identifier on every request: the socket's port.
  socket.echo_identifier_ = socket.LocalPort();
  return socket;
}

Result<DatagramSocket> DatagramSocket::OpenUdp(const std::string& source, uint16_t source_port,
                                               const IpAddress& destination, uint16_t port) {
  KeepReceiveStampsOn();
  const IcmpVersion version = destination.IsIpv4Like() ? IcmpVersion::kV4 : IcmpVersion::kV6;
  Result<IpAddress> local = SourceAddress(version, source);
  if (!local.ok()) return local.error();
  const int fd = ::socket(version == IcmpVersion::kV4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          IPPROTO_UDP);
  if (fd < 0) return SetupError("socket", errno);
  DatagramSocket socket(version, UniqueFd(fd), FormatIpAddress(local.value()), false);
  if (Status bound = BindPreferring(fd, local.value(), source_port); !bound.ok()) return bound.error();
  AskForErrorsAndStamps(fd, version);
  sockaddr_storage address;
  const socklen_t length = SockaddrOf(destination, port, address);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return Error("dial udp: connect: " + SystemErrorText(errno));
  }
  socket.connected_ = true;
  return socket;
}

Result<DatagramSocket> DatagramSocket::OpenTcp(const std::string& source, uint16_t source_port,
                                               const IpAddress& destination, int64_t hops,
                                               std::chrono::milliseconds timeout) {
  const IcmpVersion version = destination.IsIpv4Like() ? IcmpVersion::kV4 : IcmpVersion::kV6;
  Result<IpAddress> local = SourceAddress(version, source);
  if (!local.ok()) return local.error();
  const int fd = ::socket(version == IcmpVersion::kV4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          IPPROTO_TCP);
  if (fd < 0) return SetupError("socket", errno);
  DatagramSocket socket(version, UniqueFd(fd), FormatIpAddress(local.value()), true);
  // Closing sends a reset, never a FIN, and leaves no TIME_WAIT behind: the
  // destination's service holds nothing once the probe is over.
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  // The SYN is the probe: the kernel must not send it again within the
  // probe's wait, where an answer to the second would pass for the first's.
  // Its first retransmission comes after a second; a user timeout of at
  // most that ends the attempt then instead.
  const int syn_count = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_SYNCNT, &syn_count, sizeof syn_count);
  const auto wait = std::clamp<int64_t>(timeout.count(), 1, 1000);
  const unsigned int user_timeout = static_cast<unsigned int>(wait);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
  if (Status bound = BindPreferring(fd, local.value(), source_port); !bound.ok()) return bound.error();
  // Both before the connect: its SYN leaves inside it.
  AskForErrorsAndStamps(fd, version);
  if (Status set = SetHops(fd, version, hops); !set.ok()) return set.error();
  return socket;
}

DatagramSocket::~DatagramSocket() = default;

Status DatagramSocket::SetHopLimit(int64_t hops) { return SetHops(fd_.get(), version_, hops); }

Result<probe_clock::Instant> DatagramSocket::Send(std::span<const uint8_t> message, const IpAddress& destination) {
  sockaddr_storage address;
  const socklen_t length = SockaddrOf(destination, 0, address);
  // The socket of a udp run is connected; an echo socket sends to the
  // destination each time.
  const bool connected = connected_;
  for (int attempt = 0;; ++attempt) {
    const probe_clock::Instant before = probe_clock::Now();
    const ssize_t sent = connected ? ::send(fd_.get(), message.data(), message.size(), 0)
                                   : ::sendto(fd_.get(), message.data(), message.size(), 0,
                                              reinterpret_cast<const sockaddr*>(&address), length);
    if (sent >= 0) return before;
    if (errno == EINTR) continue;
    // An ICMP error of an earlier probe leaves the socket an error that the
    // next call reports once: that probe's, not this one's.
    if (attempt == 0 && IsErrorOfQueuedMessage(errno)) continue;
    return Error("write " + NetName(version_) + " " + local_ + "->" + FormatIpAddress(destination) + ": " +
                 SystemErrorText(errno));
  }
}

Result<probe_clock::Instant> DatagramSocket::StartConnect(const IpAddress& destination, uint16_t port) {
  sockaddr_storage address;
  const socklen_t length = SockaddrOf(destination, port, address);
  const probe_clock::Instant before = probe_clock::Now();
  if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 || errno == EINPROGRESS) {
    return before;
  }
  return Error("write " + NetName(version_) + " " + local_ + "->" + FormatIpAddress(destination) + ": " +
               SystemErrorText(errno));
}

DatagramSocket::Connect DatagramSocket::ConnectState(std::optional<std::chrono::microseconds>& round_trip) const {
  round_trip.reset();
  tcp_info info{};
  socklen_t info_length = sizeof info;
  if (getsockopt(fd_.get(), IPPROTO_TCP, TCP_INFO, &info, &info_length) != 0) return Connect::kFailed;
  if (info.tcpi_state == TCP_SYN_SENT) return Connect::kPending;
  // The SYN-ACK's round trip, taken by the kernel from the SYN's send to the
  // answer's arrival: its first sample.
  if (info.tcpi_rtt > 0) round_trip = std::chrono::microseconds(info.tcpi_rtt);
  // Past the handshake, whatever the service did since (a service that
  // closes at once leaves the socket in CLOSE_WAIT by the time it is read).
  if (info.tcpi_state != TCP_CLOSE) return Connect::kConnected;
  int error = 0;
  socklen_t error_length = sizeof error;
  getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &error_length);
  switch (error) {
    case ECONNREFUSED:
      // A reset in answer to the SYN.
      round_trip.reset();
      return Connect::kRefused;
    case ECONNRESET:
    case EPIPE:
      // Connected, then reset by the service.
      return Connect::kConnected;
    default:
      round_trip.reset();
      return Connect::kFailed;
  }
}

std::optional<DatagramSocket::ErrorRead> DatagramSocket::ReadError() {
  for (;;) {
    uint8_t quoted[64];
    sockaddr_storage name{};
    iovec data{quoted, sizeof quoted};
    alignas(cmsghdr) unsigned char control[kControlSize];
    msghdr message{};
    message.msg_name = &name;
    message.msg_namelen = sizeof name;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t length = ::recvmsg(fd_.get(), &message, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (length < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    const probe_clock::Instant read = probe_clock::Now();
    std::optional<QueuedError> error = ParseQueuedError(message);
    if (!error) continue;
    ErrorRead got;
    got.error = *error;
    got.quoted.assign(quoted, quoted + std::min(static_cast<size_t>(length), sizeof quoted));
    got.read = read;
    return got;
  }
}

std::optional<DatagramSocket::Received> DatagramSocket::ReadData(std::span<uint8_t> buffer) {
  for (;;) {
    sockaddr_storage sender{};
    iovec data{buffer.data(), buffer.size()};
    alignas(cmsghdr) unsigned char control[kControlSize];
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t length = ::recvmsg(fd_.get(), &message, MSG_DONTWAIT);
    if (length < 0) {
      if (errno == EINTR || IsErrorOfQueuedMessage(errno)) continue;
      return std::nullopt;
    }
    Received received;
    received.read = probe_clock::Now();
    received.length = static_cast<size_t>(length);
    received.stamp = KernelStampOf(message);
    std::optional<IpAddress> from = SockaddrIpAddress(reinterpret_cast<const sockaddr*>(&sender), message.msg_namelen);
    if (!from) continue;
    received.sender = from->Unmapped();
    return received;
  }
}

std::optional<IpAddress> DatagramSocket::LocalAddress() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  std::optional<IpAddress> parsed = SockaddrIpAddress(reinterpret_cast<const sockaddr*>(&address), length);
  if (!parsed) return std::nullopt;
  return parsed->Unmapped();
}

uint16_t DatagramSocket::LocalPort() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

Status RawSocketsPermitted() {
  UniqueFd probe(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!probe.valid()) probe = UniqueFd(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
  if (!probe.valid()) return SetupError("socket", errno);
  return Status::Ok();
}

Status EchoSocketsPermitted() {
  UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!probe.valid() && errno == EAFNOSUPPORT) {
    probe = UniqueFd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMPV6));
  }
  if (probe.valid()) return Status::Ok();
  if (errno != EACCES && errno != EPERM) return Error("ICMP datagram sockets not permitted: " + SystemErrorText(errno));
  std::string range = ReadFirstLine("/proc/sys/net/ipv4/ping_group_range");
  std::replace(range.begin(), range.end(), '\t', ' ');
  return Error("ICMP datagram sockets not permitted: net.ipv4.ping_group_range is " + range +
               ", which excludes group " + std::to_string(::getegid()));
}
