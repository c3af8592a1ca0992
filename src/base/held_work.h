// Work one thread hands another in groups. Each hand-over wakes the other
// thread, and on an idle machine a wake-up costs more than a little work:
// an event loop that finishes a run or two a batch holds their reports
// back for company. A group goes once the holder says it has nothing else
// in flight, once `count` items wait, or once the first has waited `hold`.
//
// Not thread-safe: the holding thread makes every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

class HeldWork {
 public:
  using Clock = std::chrono::steady_clock;
  using Work = std::function<void()>;

  // `hand_over` takes a group as one piece of work (a WorkQueue's Push);
  // the group runs its items in the order they were held. A quarter of a
  // second is nothing to a result line, and 64 reports at once are worth a
  // wake-up.
  explicit HeldWork(std::function<void(Work)> hand_over, Clock::duration hold = std::chrono::milliseconds(250),
                    size_t count = 64);

  void Hold(Work work, Clock::time_point now);
  // Hands the held items over when they are due; `idle`: the holder has
  // nothing else in flight that more could come from soon.
  void HandOverIfDue(bool idle, Clock::time_point now);
  // How long the holder may wait before the held items are due, in whole
  // milliseconds rounded up; -1 when none is held.
  [[nodiscard]] int WaitMilliseconds(Clock::time_point now) const;

 private:
  const std::function<void(Work)> hand_over_;
  const Clock::duration hold_;
  const size_t count_;
  std::vector<Work> held_;
  Clock::time_point since_{};  // when the first held item came
};
