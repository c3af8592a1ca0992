// The raw socket of one probe (ICMP, or TCP or UDP for the probes of those
// protocols, see probe_core.h): open and bind, hop limit, kernel filters,
// and one deadline that governs the send and every read after it. Every
// message read comes with the kernel's receive stamp, and the send notes
// the clocks right before the request leaves (probe_clock.h).
// Errors read "<op>: <reason>" for set-up ("socket: operation not
// permitted", "bind: cannot assign requested address") and Go-like
// "read ip4 <local>: <reason>" / "write ip4 <local>-><remote>: <reason>"
// for traffic; a passed deadline gives the reason "i/o timeout".
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "packet/icmp_packet.h"
#include "packet/ip_address.h"
#include "packet/transport_packet.h"
#include "probing/probe_clock.h"

// Process-wide switch for the kernel filters (ICMP_FILTER / ICMP6_FILTER and
// the BPF program of icmp_filter.h); on by default. The user-space match is
// complete on its own, so turning them off changes only how often probes
// wake up: tests and benchmarks compare both ways.
void SetProbeKernelFilters(bool enabled);
bool ProbeKernelFiltersEnabled();

class ProbeSocket {
 public:
  using Clock = probe_clock::Mono;

  struct Received {
    size_t length = 0;
    sockaddr_storage sender{};
    socklen_t sender_length = 0;
    // When the kernel took the message in; absent if it gave no stamp.
    std::optional<probe_clock::RealTime> stamp;
    probe_clock::Instant read;  // right after the read returned
  };

  // kOneProbe: the socket of one probe. kShared: one socket that many
  // probes send on, one at a time, and a single reader reads: only echo
  // replies and time-exceeded messages let through (ICMP), a receive buffer as
  // large as the system allows (answers come in bursts), and the transmit
  // stamp is the latest send's, or none when it has not come back by the
  // time the send returns (a later one cannot be told apart). Both take
  // receive and transmit stamps.
  enum class Use { kOneProbe, kShared };

  // A raw ICMP (kV4) or ICMPv6 (kV6) socket, or with `protocol` a raw TCP
  // or UDP socket of the version's family, bound to `source`, a text that
  // must be an address of that family (IPv4-mapped counts as IPv4), with
  // receive stamps on. A raw TCP or UDP socket sends a transport header the
  // caller made, checksum included, and reads every segment or datagram of
  // its protocol that reaches its address (after an IPv4 header).
  static Result<ProbeSocket> Open(IcmpVersion version, const std::string& source, Use use = Use::kOneProbe,
                                  ReceivedOn protocol = ReceivedOn::kIcmp);

  // IP_TTL or IPV6_UNICAST_HOPS; values the kernel refuses fail.
  Status SetHopLimit(int64_t hops);
  // Lets only answers that may carry `identifier` through, when the
  // process-wide switch is on. Best effort: a kernel that refuses a filter
  // costs wake-ups, not answers, so refusals are not errors.
  void FilterFor(uint16_t identifier);
  // The filters for the tcp or udp probes leaving from `source_port`, as
  // FilterFor (transport_filter.h): on the ICMP socket time-exceeded and
  // destination-unreachable messages quoting such a probe; on the TCP or
  // UDP socket what the destination sends to that port.
  void FilterForFlow(TransportProtocol protocol, uint16_t source_port);
  // The filters of a socket shared by every run (Use::kShared), for probes
  // of every protocol: on the ICMP socket echo replies, time-exceeded and
  // destination-unreachable messages; on the TCP or UDP socket what comes
  // to any port of the flow port range (flow_port.h).
  void FilterForSharedFlows();
  // Set once per probe; never extended.
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  Clock::time_point deadline() const { return deadline_; }

  // Throws away every message already queued and returns how many. Until
  // the filters are attached a raw socket gets a copy of every answer to
  // every probe on the host; in a storm these fill its receive buffer and
  // the kernel drops the probe's own answer. Nothing queued before the send
  // can answer a request not yet sent.
  size_t DiscardQueued();

  // Sends `message`; on success, the clocks read right before the send that
  // succeeded.
  [[nodiscard]] Result<probe_clock::Instant> SendTo(std::span<const uint8_t> message, const IpAddress& destination);
  // One send that never waits: nullopt when the send buffer has no room
  // (an event loop waits for POLLOUT and tries again); otherwise as SendTo.
  [[nodiscard]] Result<std::optional<probe_clock::Instant>> TrySendTo(std::span<const uint8_t> message,
                                                                      const IpAddress& destination);
  // The receive buffer the kernel granted, as SO_RCVBUF reads it back (the
  // kernel doubles what it was asked for); 0 when it cannot be read.
  int ReceiveBufferBytes() const;
  // The kernel's transmit stamp of the request, once it has come back on
  // the error queue (Receive picks it up); absent before that or when the
  // kernel gives none.
  std::optional<probe_clock::RealTime> transmit_stamp() const { return transmit_stamp_; }
  // Takes what the error queue holds, keeping the transmit stamp: a shared
  // socket's reader, so that stamps that came back late do not pile up
  // there; a wait of its own on several sockets, which reads the stamp that
  // came back late as Receive does.
  void DiscardTransmitStamps() { ReadErrorQueue(); }
  // One message (cut to the buffer), its sender and its receive stamp.
  // Waits until the deadline; once it has passed, takes only a message
  // already queued, and fails with the timeout when there is none.
  [[nodiscard]] Result<Received> Receive(std::span<uint8_t> buffer);
  // The error of a read that ran into the deadline.
  Error ReadTimeout() const;
  // The error of a read (or of the wait for one) that failed with `errnum`.
  Error ReadFailure(int errnum) const { return Error(ReadOpText() + ": " + SystemErrorText(errnum)); }
  // One message already queued, without waiting and whatever the deadline;
  // nullopt when there is none.
  [[nodiscard]] Result<std::optional<Received>> ReceiveQueued(std::span<uint8_t> buffer);

  IcmpVersion version() const { return version_; }
  ReceivedOn protocol() const { return protocol_; }
  // The bound address as printed in the error texts.
  const std::string& local() const { return local_; }
  // For an event loop's readiness wait; the socket keeps it.
  int fd() const { return fd_.get(); }

 private:
  ProbeSocket(IcmpVersion version, ReceivedOn protocol, UniqueFd fd, std::string local, Use use)
      : version_(version), protocol_(protocol), fd_(std::move(fd)), local_(std::move(local)), use_(use) {}
  // One recvmsg without waiting: its length, or -1 with errno set.
  ssize_t ReadOne(std::span<uint8_t> buffer, Received& received);
  // Waits until the socket is ready for `events` or the deadline passes.
  Status WaitFor(short events, const std::string& op_text);
  std::string ReadOpText() const { return "read " + NetName() + " " + local_; }
  std::string WriteOpText(const IpAddress& destination) const;
  // One sendto without waiting: its result, errno set when negative;
  // `before_send` gets the clocks read right before it.
  ssize_t SendOnce(std::span<const uint8_t> message, const IpAddress& destination, probe_clock::Instant& before_send);
  // After a send that succeeded: the transmit stamp, if back already.
  void AfterSend();
  // Takes what the error queue holds; keeps the transmit stamp.
  void ReadErrorQueue();
  std::string NetName() const { return version_ == IcmpVersion::kV4 ? "ip4" : "ip6"; }

  IcmpVersion version_;
  ReceivedOn protocol_;
  UniqueFd fd_;
  std::string local_;
  Use use_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::optional<probe_clock::RealTime> transmit_stamp_;
};
