// What one message read on a probe's socket is to the probe waiting for it,
// under the time rules of probe_clock.h and the answer rules of the probe
// core: the per-message step of every per-probe wait, whatever the
// protocol and however many sockets the probe reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "packet/probe_core.h"
#include "probing/icmp_socket.h"
#include "probing/probe_clock.h"

// Every read on a probe socket takes one message into a buffer of this
// size: an Ethernet MTU, enough for any answer that quotes a probe.
inline constexpr size_t kProbeReadBufferSize = 1500;

struct ProbeReading {
  enum class Kind {
    kNothing,  // no answer: read on
    kLate,     // it reached the host after the deadline, and so does all that is queued behind it
    kAnswer,
  };
  Kind kind = Kind::kNothing;
  // For an answer: Judge's verdict, the sender as ip_address.h prints it,
  // and the round trip from the departure.
  ProbeVerdict verdict = ProbeVerdict::kNone;
  std::string responder;
  std::chrono::nanoseconds round_trip{0};
  // When it reached the host, on the monotonic clock: the departure plus
  // the round trip.
  probe_clock::MonoTime arrival;
  // A datagram of a udp service, read on the raw UDP socket: it carries
  // nothing of the probe (unmarked_answers.h).
  bool unmarked = false;
};

// `bytes`: the buffer the message was read into, `received` what the read
// said about it, `socket` the socket it was read on. `sent`: the clocks
// right before the send; `transmit_stamp`: the sending socket's stamp of
// the request, if back; `deadline`: the probe's. A message stamped before
// the departure is nothing, whatever it carries.
[[nodiscard]] ProbeReading ReadingOf(const CoreProbe& probe, const ProbeSocket& socket, std::span<const uint8_t> bytes,
                                     const ProbeSocket::Received& received, const probe_clock::Instant& sent,
                                     std::optional<probe_clock::RealTime> transmit_stamp,
                                     probe_clock::MonoTime deadline);
