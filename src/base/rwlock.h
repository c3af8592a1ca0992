// A read-write lock in which a waiting writer keeps new readers out, so a
// steady stream of readers cannot starve a reload or a close. glibc's default
// rwlock and std::shared_mutex make no such promise. Usable with
// std::shared_lock and std::unique_lock.
#pragma once

#include <condition_variable>
#include <mutex>

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  // Fails while a writer holds the lock or waits for it.
  bool try_lock_shared();
  void unlock_shared();

 private:
  std::mutex mutex_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  int active_readers_ = 0;
  int waiting_writers_ = 0;
  bool writer_active_ = false;
};
