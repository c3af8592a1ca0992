// What became of one probe, whatever its protocol and engine: the one
// outcome a run records (mtr_run.h) per probe.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"

struct IcmpResult {
  bool success = false;
  std::string address;                  // the responder, printed as ip_address.h prints
  std::chrono::nanoseconds elapsed{0};  // the round trip: from the send to the answer's arrival (probing/probe_clock.h)
  Status status;                        // why it failed; ok on success
  // tcp and udp: a router refused the probe (destination unreachable,
  // quoting it); `address` is that router, and the round ends at this TTL
  // as it does at the destination. Never set for icmp.
  bool refused = false;
  // The request was handed to the kernel, whatever came of it; always set
  // with `success`. A probe that failed before its send (no address, no
  // route, a socket that could not be opened, a send that failed or never
  // came) is lost without having left the host.
  bool sent = false;
  // udp: the destination answered with a datagram of its service, which
  // carries nothing of the probe (unmarked_answers.h). Never set otherwise.
  bool unmarked = false;
  // When the probe stopped waiting for its answer, for a probe that was on
  // the wire and whose engine keeps its runs' probes apart in time
  // (MtrRun::QuietAfterDeadline); nullopt otherwise.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // A probe that failed with `error` before its request left: a lost probe
  // that was not sent.
  static IcmpResult Failed(Error error) {
    IcmpResult result;
    result.status = std::move(error);
    return result;
  }
  // A probe whose request left and that got no answer that counts, `error`
  // saying why: a lost probe that was sent.
  static IcmpResult Unanswered(Error error) {
    IcmpResult result = Failed(std::move(error));
    result.sent = true;
    return result;
  }
};
