// Work handed from one thread to another and run there in the order given:
// the probe engines' loops hand finished runs' callbacks over, so that no
// callback (a result line written, a file rotated) holds up the loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class WorkQueue {
 public:
  // Queues `work` for the serving thread; never blocks on the work.
  void Push(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      queue_.push_back(std::move(work));
    }
    ready_.notify_one();
  }

  // Runs queued work in order, waiting for more; never returns. For a
  // thread of its own.
  [[noreturn]] void Serve() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
};
