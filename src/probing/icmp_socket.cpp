// Raw ICMP, TCP and UDP socket handling for one probe.
#include "probing/icmp_socket.h"

#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <linux/net_tstamp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/duration_to_kernel_time.h"
#include "base/no_destructor.h"
#include "packet/flow_port.h"
#include "packet/icmp_filter.h"
#include "packet/transport_filter.h"
#include "probing/kernel_stamp.h"

namespace {

std::atomic<bool> kernel_filters_enabled{true};

Error SetupError(const char* op, int errnum) { return Error(std::string(op) + ": " + SystemErrorText(errnum)); }

// Which messages besides time-exceeded ones an ICMP socket lets through.
struct AnswerTypes {
  bool echo_reply = false;
  bool unreachable = false;
};

void PassOnlyAnswerTypes(int fd, IcmpVersion version, AnswerTypes types = {.echo_reply = true, .unreachable = false}) {
  if (version == IcmpVersion::kV4) {
    uint32_t pass = 1U << icmp_type::kTimeExceeded4;
    if (types.echo_reply) pass |= 1U << icmp_type::kEchoReply4;
    if (types.unreachable) pass |= 1U << icmp_type::kDestinationUnreachable4;
    icmp_filter filter{};
    filter.data = ~pass;
    setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  } else {
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(icmp_type::kTimeExceeded6, &filter);
    if (types.echo_reply) ICMP6_FILTER_SETPASS(icmp_type::kEchoReply6, &filter);
    if (types.unreachable) ICMP6_FILTER_SETPASS(icmp_type::kDestinationUnreachable6, &filter);
    setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  }
}

void AttachProgram(int fd, std::vector<sock_filter> code) {
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

int SocketProtocol(IcmpVersion version, ReceivedOn protocol) {
  switch (protocol) {
    case ReceivedOn::kTcp:
      return IPPROTO_TCP;
    case ReceivedOn::kUdp:
      return IPPROTO_UDP;
    case ReceivedOn::kIcmp:
      break;
  }
  return version == IcmpVersion::kV4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
}

// The kernel stamps received packets only while some socket on the host
// asks for it, and the first request takes effect later, from a work item
// that a loaded machine may run a hundred milliseconds late: answers
// arriving meanwhile carry no stamp. So one socket that asks for receive
// stamps stays open for the life of the process.
void KeepReceiveStampsOn() {
  static NoDestructor<UniqueFd> keeper([] {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) fd = UniqueFd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int stamps = SOF_TIMESTAMPING_RX_SOFTWARE;
    if (fd.valid()) setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof stamps);
    return fd;
  }());
}

// Room for either stamp form, and the error queue's extended error.
constexpr size_t kControlSize =
    CMSG_SPACE(sizeof(scm_timestamping)) + CMSG_SPACE(sizeof(sock_extended_err)) + CMSG_SPACE(sizeof(sockaddr_in6));

// One message off the error queue, without waiting: false when the queue is
// empty; `stamp` gets the message's stamp, if it carries one.
bool TakeErrorMessage(int fd, std::optional<probe_clock::RealTime>& stamp) {
  alignas(cmsghdr) unsigned char control[kControlSize];
  msghdr message{};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return false;
  stamp = KernelStampOf(message);
  return true;
}

// Answers to thousands of probes in flight can arrive together.
constexpr int kSharedReceiveBuffer = 8 * 1024 * 1024;

}  // namespace

void SetProbeKernelFilters(bool enabled) { kernel_filters_enabled.store(enabled); }
bool ProbeKernelFiltersEnabled() { return kernel_filters_enabled.load(); }

Result<ProbeSocket> ProbeSocket::Open(IcmpVersion version, const std::string& source, Use use, ReceivedOn protocol) {
  KeepReceiveStampsOn();
  const bool v4 = version == IcmpVersion::kV4;
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_RAW | SOCK_CLOEXEC, SocketProtocol(version, protocol));
  if (fd < 0) return SetupError("socket", errno);
  UniqueFd owned(fd);

  std::optional<IpAddress> local = ParseIpAddress(source);
  if (!local || local->IsIpv4Like() != v4) {
    return Error("bind: " + source + (v4 ? " is not an IPv4 address" : " is not an IPv6 address"));
  }
  int bound;
  if (v4) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = local->Unmapped().v4;
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = local->v6;
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (bound != 0) return SetupError("bind", errno);
  // Software stamps of the request leaving and of every message coming in.
  // They are a measurement aid: a kernel without them leaves the round trip
  // to the clock reads around the send and the read, so a refusal is not an
  // error.
  const int stamps = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
                     SOF_TIMESTAMPING_OPT_TSONLY;
  if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof stamps) != 0) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
  if (use == Use::kShared) {
    if (ProbeKernelFiltersEnabled() && protocol == ReceivedOn::kIcmp) PassOnlyAnswerTypes(fd, version);
    // The forced size needs CAP_NET_ADMIN; without it the size is capped
    // by net.core.rmem_max.
    const int bytes = kSharedReceiveBuffer;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
  }
  return ProbeSocket(version, protocol, std::move(owned), FormatIpAddress(local->Unmapped()), use);
}

Status ProbeSocket::SetHopLimit(int64_t hops) {
  if (hops < INT_MIN || hops > INT_MAX) return SetupError("setsockopt", EINVAL);
  int value = static_cast<int>(hops);
  int result = version_ == IcmpVersion::kV4
                   ? setsockopt(fd_.get(), IPPROTO_IP, IP_TTL, &value, sizeof value)
                   : setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &value, sizeof value);
  if (result != 0) return SetupError("setsockopt", errno);
  return Status::Ok();
}

void ProbeSocket::FilterFor(uint16_t identifier) {
  if (!ProbeKernelFiltersEnabled()) return;
  PassOnlyAnswerTypes(fd_.get(), version_);
  AttachProgram(fd_.get(), ProbeAnswerFilter(version_, identifier));
}

void ProbeSocket::FilterForFlow(TransportProtocol protocol, uint16_t source_port) {
  if (!ProbeKernelFiltersEnabled()) return;
  if (protocol_ == ReceivedOn::kIcmp) {
    PassOnlyAnswerTypes(fd_.get(), version_, {.echo_reply = false, .unreachable = true});
    AttachProgram(fd_.get(), QuotedProbeFilter(version_, protocol, source_port, source_port));
  } else {
    AttachProgram(fd_.get(), TransportAnswerFilter(version_, protocol, source_port, source_port));
  }
}

void ProbeSocket::FilterForSharedFlows() {
  if (!ProbeKernelFiltersEnabled()) return;
  if (protocol_ == ReceivedOn::kIcmp) {
    PassOnlyAnswerTypes(fd_.get(), version_, {.echo_reply = true, .unreachable = true});
    return;
  }
  const TransportProtocol protocol = protocol_ == ReceivedOn::kTcp ? TransportProtocol::kTcp : TransportProtocol::kUdp;
  AttachProgram(fd_.get(), TransportAnswerFilter(version_, protocol, kFirstFlowSourcePort, 65535));
}

Status ProbeSocket::WaitFor(short events, const std::string& op_text) {
  for (;;) {
    Clock::duration remaining = deadline_ - Clock::now();
    if (remaining <= Clock::duration::zero()) return Error(op_text + ": i/o timeout");
    const timespec wait = ToTimespec(remaining);
    pollfd descriptor{fd_.get(), events, 0};
    int ready = ppoll(&descriptor, 1, &wait, nullptr);
    if (ready > 0) return Status::Ok();
    if (ready < 0 && errno != EINTR) return Error(op_text + ": " + SystemErrorText(errno));
  }
}

std::string ProbeSocket::WriteOpText(const IpAddress& destination) const {
  return "write " + NetName() + " " + local_ + "->" + FormatIpAddress(destination);
}

ssize_t ProbeSocket::SendOnce(std::span<const uint8_t> message, const IpAddress& destination,
                              probe_clock::Instant& before_send) {
  if (version_ == IcmpVersion::kV4) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = destination.Unmapped().v4;
    before_send = probe_clock::Now();
    return ::sendto(fd_.get(), message.data(), message.size(), MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = destination.v6;
  before_send = probe_clock::Now();
  return ::sendto(fd_.get(), message.data(), message.size(), MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

void ProbeSocket::AfterSend() {
  if (use_ == Use::kShared) {
    transmit_stamp_.reset();  // an earlier send's
    ReadErrorQueue();         // the stamp is usually there at once
    return;
  }
  // A probe's own socket sends once and gets one stamp back, usually before
  // the send returns: one read takes it, where reading on until the queue is
  // empty would cost every probe a second, empty read. A stamp that comes
  // later wakes Receive (POLLERR), which reads the queue then.
  std::optional<probe_clock::RealTime> stamp;
  if (TakeErrorMessage(fd_.get(), stamp) && stamp && !transmit_stamp_) transmit_stamp_ = stamp;
}

// A fresh socket's send buffer has room, so the send is tried first and the
// wait for room (a system call on every probe) comes only after the kernel
// found it full.
Result<probe_clock::Instant> ProbeSocket::SendTo(std::span<const uint8_t> message, const IpAddress& destination) {
  for (;;) {
    if (deadline_ - Clock::now() <= Clock::duration::zero()) {
      return Error(WriteOpText(destination) + ": i/o timeout");
    }
    Result<std::optional<probe_clock::Instant>> sent = TrySendTo(message, destination);
    if (!sent.ok()) return sent.error();
    if (sent.value()) return *sent.value();
    Status ready = WaitFor(POLLOUT, WriteOpText(destination));
    if (!ready.ok()) return ready.error();
  }
}

Result<std::optional<probe_clock::Instant>> ProbeSocket::TrySendTo(std::span<const uint8_t> message,
                                                                    const IpAddress& destination) {
  for (;;) {
    probe_clock::Instant before_send;
    if (SendOnce(message, destination, before_send) >= 0) {
      AfterSend();
      return std::optional<probe_clock::Instant>(before_send);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<probe_clock::Instant>();
    if (errno != EINTR) return Error(WriteOpText(destination) + ": " + SystemErrorText(errno));
  }
}

int ProbeSocket::ReceiveBufferBytes() const {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  if (getsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, &length) != 0) return 0;
  return bytes;
}

size_t ProbeSocket::DiscardQueued() {
  size_t discarded = 0;
  // A zero-length read drops the whole datagram.
  while (::recv(fd_.get(), nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) >= 0) ++discarded;
  return discarded;
}

void ProbeSocket::ReadErrorQueue() {
  std::optional<probe_clock::RealTime> stamp;
  while (TakeErrorMessage(fd_.get(), stamp)) {
    // One probe's socket sends once: its first stamp is its request's. On a
    // shared socket the last one read is the latest send's, if any is.
    if (stamp && (!transmit_stamp_ || use_ == Use::kShared)) transmit_stamp_ = stamp;
  }
}

Error ProbeSocket::ReadTimeout() const { return Error(ReadOpText() + ": i/o timeout"); }

Result<ProbeSocket::Received> ProbeSocket::Receive(std::span<uint8_t> buffer) {
  for (;;) {
    const Clock::duration remaining = deadline_ - Clock::now();
    const bool waiting = remaining > Clock::duration::zero();
    if (waiting) {
      const timespec wait = ToTimespec(remaining);
      pollfd descriptor{fd_.get(), POLLIN, 0};
      int ready = ppoll(&descriptor, 1, &wait, nullptr);
      if (ready < 0 && errno != EINTR) return Error(ReadOpText() + ": " + SystemErrorText(errno));
      if (ready <= 0) continue;  // the deadline passed (or a signal): look again
      // A transmit stamp that came late, which poll would report until it is
      // taken; a pending socket error the read below reports.
      if (descriptor.revents & POLLERR) ReadErrorQueue();
    }
    Received received;
    if (ReadOne(buffer, received) >= 0) return received;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return Error(ReadOpText() + ": " + SystemErrorText(errno));
    }
    // Past the deadline only what was already queued is taken.
    if (!waiting && errno != EINTR) return ReadTimeout();
  }
}

ssize_t ProbeSocket::ReadOne(std::span<uint8_t> buffer, Received& received) {
  received.sender_length = sizeof received.sender;
  iovec data{buffer.data(), buffer.size()};
  alignas(cmsghdr) unsigned char control[kControlSize];
  msghdr message{};
  message.msg_name = &received.sender;
  message.msg_namelen = received.sender_length;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t length = ::recvmsg(fd_.get(), &message, MSG_DONTWAIT);
  if (length < 0) return length;
  received.read = probe_clock::Now();
  received.length = static_cast<size_t>(length);
  received.sender_length = message.msg_namelen;
  received.stamp = KernelStampOf(message);
  return length;
}

Result<std::optional<ProbeSocket::Received>> ProbeSocket::ReceiveQueued(std::span<uint8_t> buffer) {
  for (;;) {
    Received received;
    if (ReadOne(buffer, received) >= 0) return std::optional<Received>(received);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Received>();
    if (errno != EINTR) return Error(ReadOpText() + ": " + SystemErrorText(errno));
  }
}
