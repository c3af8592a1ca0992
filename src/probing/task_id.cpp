// The process-wide allocator of probe identifiers.
#include "probing/task_id.h"

#include <unistd.h>

#include <utility>

#include "base/no_destructor.h"

// The moved-from lease keeps its number but has a null pool, so its destructor gives nothing back.
TaskIdLease::TaskIdLease(TaskIdLease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), value_(other.value_) {}

TaskIdLease& TaskIdLease::operator=(TaskIdLease&& other) noexcept {
  // Without this test a self-move would release the value and leave the lease empty.
  if (this != &other) {
    Release();
    pool_ = std::exchange(other.pool_, nullptr);
    value_ = other.value_;
  }
  return *this;
}

TaskIdLease::~TaskIdLease() { Release(); }

void TaskIdLease::Release() {
  // The pointer is cleared before the pool is called, so a second Release does nothing.
  if (pool_ != nullptr) std::exchange(pool_, nullptr)->Release(value_);
}

// A size of 0 or above 65536 becomes 65536. `used_` must stay declared before `next_`, whose
// initializer reads its size.
TaskIdPool::TaskIdPool(uint32_t size, uint32_t first)
    : used_(size == 0 || size > 65536 ? 65536 : size, false), next_(first % used_.size()) {}

TaskIdLease TaskIdPool::Acquire() {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [this] { return in_use_ < used_.size(); });
  return TakeNextLocked();
}

std::optional<TaskIdLease> TaskIdPool::TryAcquire() {
  std::lock_guard lock(mutex_);
  if (in_use_ >= used_.size()) return std::nullopt;
  return TakeNextLocked();
}

// The caller holds `mutex_` and has seen a free value; with none free the search would never end.
// With size 4, `next_` 3 and values 3 and 0 held, it hands out 1 and leaves `next_` at 2.
TaskIdLease TaskIdPool::TakeNextLocked() {
  while (used_[next_]) next_ = (next_ + 1) % used_.size();
  const uint32_t value = next_;
  used_[value] = true;
  ++in_use_;
  next_ = (next_ + 1) % used_.size();
  return TaskIdLease(this, static_cast<uint16_t>(value));
}

uint32_t TaskIdPool::InUse() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

void TaskIdPool::Release(uint16_t value) {
  {
    std::lock_guard lock(mutex_);
    used_[value] = false;
    --in_use_;
  }
  // Notified after the lock is dropped, so the woken thread need not wait for it; one freed value
  // serves one waiter.
  released_.notify_one();
}

TaskIdPool& ProcessTaskIds() {
  // Knuth's multiplicative hash spreads consecutive process ids apart.
  // Never destroyed: a detached run may release its lease while the process
  // exits.
  static NoDestructor<TaskIdPool> pool(65536, static_cast<uint32_t>(getpid()) * 2654435761U >> 16);
  return pool.get();
}
