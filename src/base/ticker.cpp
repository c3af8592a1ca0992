// timerfd-backed periodic ticker; the kernel counts expirations and a read
// takes them all at once, which is what "holds at most one tick" needs.
#include "base/ticker.h"

#include <poll.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "base/duration_to_kernel_time.h"

namespace {

itimerspec PeriodicSpec(std::chrono::nanoseconds period) {
  const timespec spec = ToTimespec(period);
  return itimerspec{spec, spec};
}

}  // namespace

Ticker::Ticker(std::chrono::nanoseconds period) : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  if (!fd_.valid()) std::abort();  // out of descriptors at start-up
  Reset(period);
}

void Ticker::Reset(std::chrono::nanoseconds period) {
  // Re-arming also zeroes the kernel's expiration count: a held tick is gone.
  itimerspec spec = PeriodicSpec(period);
  ::timerfd_settime(fd_.get(), 0, &spec, nullptr);
}

Wake WaitTickOrStop(Ticker& ticker, const StopEvent& stop) {
  for (;;) {
    pollfd entries[2] = {{stop.fd(), POLLIN, 0}, {ticker.fd(), POLLIN, 0}};
    int ready = ::poll(entries, 2, -1);
    if (ready < 0) continue;  // EINTR
    if (entries[0].revents & POLLIN) return Wake::kStop;
    if (entries[1].revents & POLLIN) {
      uint64_t expirations = 0;
      // A Reset between poll and read empties the count: then wait again.
      if (::read(ticker.fd(), &expirations, sizeof expirations) == sizeof expirations) {
        return Wake::kTick;
      }
    }
  }
}

Pause PauseUntil(const Ticker& ticker, const StopEvent& stop, std::chrono::steady_clock::time_point when) {
  for (;;) {
    const auto left = when - std::chrono::steady_clock::now();
    // Rounded up: waking early would only wait again.
    const int64_t ms = std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
    const int timeout = static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
    pollfd entries[2] = {{stop.fd(), POLLIN, 0}, {ticker.fd(), POLLIN, 0}};
    const int ready = ::poll(entries, 2, timeout);
    if (ready < 0) continue;  // EINTR
    if (entries[0].revents & POLLIN) return Pause::kStop;
    if (entries[1].revents & POLLIN) return Pause::kTickDue;
    if (std::chrono::steady_clock::now() >= when) return Pause::kReached;
  }
}
