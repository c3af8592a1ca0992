// Work held back for company before it is handed to another thread.
#include "base/held_work.h"

#include <memory>

// Gathers work into one batch and passes it on as a single closure; since_ is set by the batch's
// first item, so later ones don't extend the wait.
HeldWork::HeldWork(std::function<void(Work)> hand_over, Clock::duration hold, size_t count)
    : hand_over_(std::move(hand_over)), hold_(hold), count_(count) {}

void HeldWork::Hold(Work work, Clock::time_point now) {
  if (held_.empty()) since_ = now;
  held_.push_back(std::move(work));
}

void HeldWork::HandOverIfDue(bool idle, Clock::time_point now) {
  if (held_.empty()) return;
  if (!idle && held_.size() < count_ && now - since_ < hold_) return;
  // std::function needs a copyable callable, so copies of the closure share one group.
  auto group = std::make_shared<std::vector<Work>>(std::move(held_));
  held_.clear();
  hand_over_([group] {
    for (Work& work : *group) work();
  });
}

int HeldWork::WaitMilliseconds(Clock::time_point now) const {
  if (held_.empty()) return -1;
  const Clock::duration left = since_ + hold_ - now;
  if (left <= Clock::duration::zero()) return 0;
  // With 0.4 ms left this gives 1; truncating to 0 would make a polling caller spin.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}
