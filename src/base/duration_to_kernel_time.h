// The one conversion from a duration to the timespec that poll, ppoll and
// timerfd take.
#pragma once

#include <time.h>

#include <chrono>

// REQUIRES: `duration` is not negative (the nanosecond part would be).
inline timespec ToTimespec(std::chrono::nanoseconds duration) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  return timespec{static_cast<time_t>(whole.count()), static_cast<long>((duration - whole).count())};
}
