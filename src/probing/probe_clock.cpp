// Round-trip time from kernel stamps, with the monotonic fallback.
#include "probing/probe_clock.h"

#include <time.h>

namespace probe_clock {

Instant Now() {
  Instant now;
  now.mono = Mono::now();
  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);
  now.real = RealTime(std::chrono::seconds(real.tv_sec) + std::chrono::nanoseconds(real.tv_nsec));
  return now;
}

MonoTime DeadlineAfter(std::chrono::nanoseconds timeout) { return Later(Mono::now(), timeout); }

MonoTime Later(MonoTime time, std::chrono::nanoseconds span) {
  const auto headroom = std::chrono::duration_cast<std::chrono::nanoseconds>(MonoTime::max() - time);
  if (span >= headroom) return MonoTime::max();
  return time + span;
}

Instant Departure(const Instant& before_send, std::optional<RealTime> transmit_stamp, const Instant& later) {
  if (!transmit_stamp) return before_send;
  const std::chrono::nanoseconds after_read = *transmit_stamp - before_send.real;
  if (after_read < std::chrono::nanoseconds::zero() || after_read > later.mono - before_send.mono) {
    return before_send;  // the real-time clock moved in between
  }
  return Instant{before_send.mono + after_read, *transmit_stamp};
}

Arrival Judge(const Instant& sent, std::optional<RealTime> stamp, const Instant& read, MonoTime deadline) {
  using std::chrono::nanoseconds;
  const nanoseconds until_read = read.mono - sent.mono;
  Arrival arrival;
  arrival.round_trip = until_read;
  if (stamp) {
    const nanoseconds by_stamp = *stamp - sent.real;
    arrival.before_departure = by_stamp < nanoseconds::zero();
    // The arrival lies between the send and the read; a stamp outside that
    // span means the real-time clock moved in between.
    if (by_stamp >= nanoseconds::zero() && by_stamp <= until_read) {
      arrival.round_trip = by_stamp;
      arrival.from_kernel_stamp = true;
    }
  }
  arrival.before_deadline = sent.mono + arrival.round_trip <= deadline;
  return arrival;
}

}  // namespace probe_clock
