// Writer-preferring read-write lock.
#include "base/rwlock.h"

void RwLock::lock() {
  std::unique_lock<std::mutex> guard(mutex_);
  ++waiting_writers_;
  writers_cv_.wait(guard, [this] { return !writer_active_ && active_readers_ == 0; });
  --waiting_writers_;
  writer_active_ = true;
}

void RwLock::unlock() {
  std::lock_guard<std::mutex> guard(mutex_);
  writer_active_ = false;
  // Writers first; readers are woken too and go back to sleep if a writer
  // is still waiting.
  writers_cv_.notify_one();
  readers_cv_.notify_all();
}

void RwLock::lock_shared() {
  std::unique_lock<std::mutex> guard(mutex_);
  readers_cv_.wait(guard, [this] { return !writer_active_ && waiting_writers_ == 0; });
  ++active_readers_;
}

void RwLock::unlock_shared() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (--active_readers_ == 0) writers_cv_.notify_one();
}

bool RwLock::try_lock_shared() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (writer_active_ || waiting_writers_ > 0) return false;
  ++active_readers_;
  return true;
}
