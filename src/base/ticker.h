// A periodic timer that holds at most one undelivered tick. Ticks follow the
// period from creation (or the last Reset), not from when they are taken;
// ticks that fall due while one is already held are dropped, so a slow
// consumer never sees a burst of catch-up ticks.
#pragma once

#include <chrono>

#include "base/error.h"
#include "base/stop_event.h"
#include "base/unique_fd.h"

class Ticker {
 public:
  // period must be positive.
  explicit Ticker(std::chrono::nanoseconds period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Drops a held tick; the next one comes one full new period from now.
  void Reset(std::chrono::nanoseconds period);
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

enum class Wake { kTick, kStop };

// Blocks until the stop event is set or the ticker delivers a tick, and takes
// that tick. When both are ready the stop wins.
Wake WaitTickOrStop(Ticker& ticker, const StopEvent& stop);

enum class Pause { kReached, kTickDue, kStop };

// Blocks until `when` has come, the stop event is set, or the ticker has a
// tick due, and says which; the tick is left for WaitTickOrStop to take. When
// several hold, the stop wins, then the tick.
[[nodiscard]] Pause PauseUntil(const Ticker& ticker, const StopEvent& stop, std::chrono::steady_clock::time_point when);
