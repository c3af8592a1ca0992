// labels: unit;concurrency
// The read-write lock's writer preference, the one-shot stop event and the
// ticker that holds at most one tick.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/rwlock.h"
#include "base/stop_event.h"
#include "base/thread.h"
#include "base/ticker.h"

namespace {

using namespace std::chrono_literals;

bool Readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

// Spins until `condition` holds; generous bound so a slow machine only makes
// the test slower, never wrong.
template <typename Condition>
bool Eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(RwLock, WaitingWriterKeepsNewReadersOut) {
  RwLock lock;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> guard(order_mutex);
    order.push_back(what);
  };

  lock.lock_shared();  // the first reader
  std::atomic<bool> writer_started{false};
  std::thread writer([&] {
    writer_started = true;
    std::unique_lock<RwLock> guard(lock);
    note("writer");
  });
  // Once the writer waits, a try at a shared lock must fail.
  ASSERT_TRUE(Eventually([&] {
    if (!writer_started) return false;
    if (lock.try_lock_shared()) {
      lock.unlock_shared();
      return false;
    }
    return true;
  }));
  std::thread late_reader([&] {
    std::shared_lock<RwLock> guard(lock);
    note("late reader");
  });
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard<std::mutex> guard(order_mutex);
    EXPECT_TRUE(order.empty());  // neither got in while the first reader holds
  }
  lock.unlock_shared();
  writer.join();
  late_reader.join();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "writer");
  EXPECT_EQ(order[1], "late reader");
}

TEST(RwLock, ReadersShare) {
  RwLock lock;
  std::shared_lock<RwLock> first(lock);
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

TEST(StopEvent, StaysSetForEveryWaiter) {
  StopEvent stop;
  EXPECT_FALSE(stop.IsSet());
  Ticker ticker(std::chrono::hours(1));
  std::atomic<int> stopped{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (WaitTickOrStop(ticker, stop) == Wake::kStop) ++stopped;
    });
  }
  stop.Set();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(stopped, 3);
  EXPECT_TRUE(stop.IsSet());
  EXPECT_EQ(WaitTickOrStop(ticker, stop), Wake::kStop);  // later waits see it too
  stop.Set();                                            // a second Set is harmless
  EXPECT_TRUE(stop.IsSet());
}

TEST(Ticker, HoldsOneTickAndDropsTheRest) {
  StopEvent stop;
  Ticker ticker(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(350ms);  // three ticks fall due unseen
  EXPECT_EQ(WaitTickOrStop(ticker, stop), Wake::kTick);
  // The other two were dropped: nothing is held now.
  EXPECT_FALSE(Readable(ticker.fd()));
}

TEST(Ticker, ResetDropsAHeldTickAndTakesTheNewPeriod) {
  StopEvent stop;
  Ticker ticker(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(120ms);
  ticker.Reset(std::chrono::hours(1));
  EXPECT_FALSE(Readable(ticker.fd()));
  ticker.Reset(std::chrono::milliseconds(10));
  EXPECT_EQ(WaitTickOrStop(ticker, stop), Wake::kTick);
}

TEST(Ticker, StopWinsOverAHeldTick) {
  StopEvent stop;
  Ticker ticker(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(50ms);
  stop.Set();
  EXPECT_EQ(WaitTickOrStop(ticker, stop), Wake::kStop);
}

TEST(StartDetachedThread, RunsBodyWithControlSignalsBlocked) {
  std::atomic<int> state{0};
  ASSERT_TRUE(StartDetachedThread(
                  [&] {
                    sigset_t mask;
                    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
                    state = (sigismember(&mask, SIGINT) && sigismember(&mask, SIGHUP)) ? 1 : 2;
                  },
                  kTaskStackSize)
                  .ok());
  ASSERT_TRUE(Eventually([&] { return state != 0; }));
  EXPECT_EQ(state, 1);
  // The creator's own mask is untouched.
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGINT));
}

}  // namespace
