// timerfd-backed periodic ticker; the kernel counts expirations and a read
// takes them all at once, which is what "holds at most one tick" needs.
#include "base/ticker.h"

#include <poll.h>
#include <sys/timerfd.h>

#include <cerrno>
#include <cstdlib>

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

itimerspec PeriodicSpec(int64_t period_ns) {
  timespec period{static_cast<time_t>(period_ns / kNanosPerSecond),
                  static_cast<long>(period_ns % kNanosPerSecond)};
  return itimerspec{period, period};
}

}  // namespace

Ticker::Ticker(int64_t period_ns) : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  if (!fd_.valid()) std::abort();  // out of descriptors at start-up
  Reset(period_ns);
}

void Ticker::Reset(int64_t period_ns) {
  // Re-arming also zeroes the kernel's expiration count: a held tick is gone.
  itimerspec spec = PeriodicSpec(period_ns);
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
