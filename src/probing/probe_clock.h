// The time of one probe: when its request left, when its answer reached the
// host, and whether that was before the probe's deadline.
//
// A probe thread is one of thousands on a few cores; between the kernel
// taking an answer in and the thread reading it may lie many milliseconds.
// So the round trip is taken from the kernel's receive stamp of the answer
// (the real-time clock, SO_TIMESTAMPNS) minus a real-time read right before
// the send; the thread's own reading time plays no part. The monotonic
// clock, read at the same two moments, is the fallback: a stamp that is
// missing, earlier than the send, or later than the read (the real-time
// clock was stepped in between) gives the monotonic time from the send to
// the read instead, never a negative or absurd one.
//
// A message stamped before the request left is no answer to it, whatever it
// carries: it was on its way before the probe was. (Should the real-time
// clock step back while a probe waits, its answer is lost with it: a lost
// probe, where taking early messages would let a stale one pass for it.)
//
// The send time is the kernel's transmit stamp of the request where the
// socket gives one: a thread may lose the processor between its clock read
// and the moment the request leaves, for as long as thousands of others
// run. Without a usable transmit stamp it is the clock read right before
// the send.
//
// An answer counts when it reached the host not later than the deadline,
// even when the thread reads it afterwards.
#pragma once

#include <chrono>
#include <optional>

namespace probe_clock {

using Mono = std::chrono::steady_clock;
using MonoTime = Mono::time_point;
using RealTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Both clocks, read together.
struct Instant {
  MonoTime mono;
  RealTime real;
};

// Reads the monotonic clock first, then the real-time one: the pair taken
// right before a send has its real-time part closest to the send.
Instant Now();

// The monotonic time `timeout` from now; saturates instead of overflowing
// for absurdly long timeouts.
MonoTime DeadlineAfter(std::chrono::nanoseconds timeout);

// `time` plus `span`, saturating instead of overflowing.
MonoTime Later(MonoTime time, std::chrono::nanoseconds span);

// When the request left: the transmit stamp, taken to both clocks, when it
// lies between `before_send` and `later` (any reading after the send
// returned); otherwise `before_send`.
Instant Departure(const Instant& before_send, std::optional<RealTime> transmit_stamp, const Instant& later);

// How a received message's arrival stands against the probe.
struct Arrival {
  std::chrono::nanoseconds round_trip{0};  // from the send to the arrival
  bool before_deadline = false;            // arrived not later than the deadline
  bool from_kernel_stamp = false;          // false: the monotonic fallback
  bool before_departure = false;           // stamped before the send: answers nothing
};

// `sent`: when the request left (Departure). `stamp`: the kernel's receive
// stamp of the message, if any. `read`: the clocks right after the message
// was read. `deadline`: the probe's deadline on the monotonic clock.
Arrival Judge(const Instant& sent, std::optional<RealTime> stamp, const Instant& read, MonoTime deadline);

}  // namespace probe_clock
