// The raw socket of one probe: open and bind, hop limit, kernel filters,
// and one deadline that governs the send and every read after it.
// Errors read "<op>: <reason>" for set-up ("socket: operation not
// permitted", "bind: cannot assign requested address") and Go-like
// "read ip4 <local>: <reason>" / "write ip4 <local>-><remote>: <reason>"
// for traffic; a passed deadline gives the reason "i/o timeout".
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "mtr/icmp_packet.h"
#include "mtr/ip_address.h"

// Process-wide switch for the kernel filters (ICMP_FILTER / ICMP6_FILTER and
// the BPF program of icmp_filter.h); on by default. The user-space match is
// complete on its own, so turning them off changes only how often probes
// wake up: tests and benchmarks compare both ways.
void SetProbeKernelFilters(bool enabled);
bool ProbeKernelFiltersEnabled();

class ProbeSocket {
 public:
  using Clock = std::chrono::steady_clock;

  struct Received {
    size_t length = 0;
    sockaddr_storage sender{};
    socklen_t sender_length = 0;
  };

  // A raw ICMP (kV4) or ICMPv6 (kV6) socket bound to `source`, a text that
  // must be an address of that family (IPv4-mapped counts as IPv4).
  static Result<ProbeSocket> Open(IcmpVersion version, const std::string& source);

  // IP_TTL or IPV6_UNICAST_HOPS; values the kernel refuses fail.
  Status SetHopLimit(int64_t hops);
  // Lets only answers that may carry `identifier` through, when the
  // process-wide switch is on. Best effort: a kernel that refuses a filter
  // costs wake-ups, not answers, so refusals are not errors.
  void FilterFor(uint16_t identifier);
  // Set once per probe; never extended.
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  Status SendTo(std::span<const uint8_t> message, const IpAddress& destination);
  // One message (cut to the buffer) and its sender; fails when the deadline
  // passes first.
  Result<Received> Receive(std::span<uint8_t> buffer);

  IcmpVersion version() const { return version_; }

 private:
  ProbeSocket(IcmpVersion version, UniqueFd fd, std::string local)
      : version_(version), fd_(std::move(fd)), local_(std::move(local)) {}
  // Waits until the socket is ready for `events` or the deadline passes.
  Status WaitFor(short events, const std::string& op_text);
  std::string NetName() const { return version_ == IcmpVersion::kV4 ? "ip4" : "ip6"; }

  IcmpVersion version_;
  UniqueFd fd_;
  std::string local_;
  Clock::time_point deadline_ = Clock::time_point::max();
};
