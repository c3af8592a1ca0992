// Task identifiers: the number a path measurement run marks all its probes
// with. Only the low 16 bits reach the wire, so a pool hands out 16-bit
// values, each to one run at a time, and two runs in progress never share
// one. Values are handed out round-robin, so a value just released (whose
// late answers may still be on their way) is the last to come back.
// When every value is taken, Acquire waits for a release: sharing a value
// would let one run take another's answers for its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

class TaskIdPool;

// Holds one value until destroyed; move-only.
class TaskIdLease {
 public:
  TaskIdLease(TaskIdLease&& other) noexcept;
  TaskIdLease& operator=(TaskIdLease&& other) noexcept;
  TaskIdLease(const TaskIdLease&) = delete;
  TaskIdLease& operator=(const TaskIdLease&) = delete;
  ~TaskIdLease();

  uint16_t value() const { return value_; }

 private:
  friend class TaskIdPool;
  TaskIdLease(TaskIdPool* pool, uint16_t value) : pool_(pool), value_(value) {}
  void Release();

  TaskIdPool* pool_;
  uint16_t value_;
};

class TaskIdPool {
 public:
  // Values 0 .. size-1 (size at most 65536), the first handed out being
  // `first` (taken modulo size).
  explicit TaskIdPool(uint32_t size = 65536, uint32_t first = 0);
  TaskIdPool(const TaskIdPool&) = delete;
  TaskIdPool& operator=(const TaskIdPool&) = delete;

  // Blocks while all values are held.
  TaskIdLease Acquire();
  // The same without waiting: nullopt while all values are held.
  std::optional<TaskIdLease> TryAcquire();
  uint32_t InUse() const;

 private:
  friend class TaskIdLease;
  void Release(uint16_t value);
  TaskIdLease TakeNextLocked();

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<bool> used_;
  uint32_t next_;
  uint32_t in_use_ = 0;
};

// The pool shared by every run of the process. Its first value depends on
// the process id, so that separate processes on one host (a second daemon,
// a test run) are unlikely to start on the same values.
TaskIdPool& ProcessTaskIds();
