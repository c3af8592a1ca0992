// labels: unit;concurrency
// Task identifiers: unique while held, handed out round-robin, and a full
// pool makes the next run wait for a release instead of sharing a value.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/thread.h"
#include "probing/task_id.h"

namespace {

TEST(TaskIdPool, ValuesAreUniqueWhileHeld) {
  TaskIdPool pool;
  std::vector<TaskIdLease> leases;
  std::set<uint16_t> values;
  for (int i = 0; i < 65536; ++i) {
    leases.push_back(pool.Acquire());
    values.insert(leases.back().value());
  }
  EXPECT_EQ(values.size(), 65536u);
  EXPECT_EQ(pool.InUse(), 65536u);
  leases.clear();
  EXPECT_EQ(pool.InUse(), 0u);
}

TEST(TaskIdPool, AReleasedValueComesBackLast) {
  TaskIdPool pool(4, 2);
  uint16_t first;
  {
    TaskIdLease lease = pool.Acquire();
    first = lease.value();
    EXPECT_EQ(first, 2);
  }
  std::vector<uint16_t> order;
  std::vector<TaskIdLease> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(pool.Acquire());
    order.push_back(held.back().value());
  }
  EXPECT_EQ(order, (std::vector<uint16_t>{3, 0, 1, 2}));
}

TEST(TaskIdPool, MovedLeaseReleasesOnce) {
  TaskIdPool pool(2);
  {
    TaskIdLease a = pool.Acquire();
    TaskIdLease b = std::move(a);
    TaskIdLease c = pool.Acquire();
    c = std::move(b);  // releases c's own value, takes over a's
    EXPECT_EQ(pool.InUse(), 1u);
  }
  EXPECT_EQ(pool.InUse(), 0u);
}

TEST(TaskIdPool, AFullPoolWaitsForARelease) {
  TaskIdPool pool(2);
  std::optional<TaskIdLease> first(pool.Acquire());
  TaskIdLease second = pool.Acquire();
  const uint16_t released = first->value();

  std::atomic<bool> acquired{false};
  std::atomic<int> got{-1};
  std::thread waiter([&] {
    TaskIdLease lease = pool.Acquire();
    got = lease.value();
    acquired = true;
  });
  // The waiter cannot have a value while both are held; no timing is
  // asserted, only that it gets exactly the value released.
  EXPECT_FALSE(acquired.load());
  first.reset();
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(got.load(), released);
  EXPECT_NE(got.load(), second.value());
}

TEST(ProcessTaskIds, IsOnePoolForTheProcess) {
  EXPECT_EQ(&ProcessTaskIds(), &ProcessTaskIds());
  TaskIdLease a = ProcessTaskIds().Acquire();
  TaskIdLease b = ProcessTaskIds().Acquire();
  EXPECT_NE(a.value(), b.value());
}

// A detached task may still take and return identifiers, and log, while the
// process exits; neither the pool nor the log may be torn down under it.
// The sanitizers see a destroyed object in use and make the child fail.
TEST(ProcessTaskIds, OutlivesAnExitWhileATaskStillUsesIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetLogFdForTesting(open("/dev/null", O_WRONLY | O_CLOEXEC));
        static std::atomic<int> rounds{0};
        Status started = StartDetachedThread([] {
          for (;;) {
            TaskIdLease lease = ProcessTaskIds().Acquire();
            Logf("lease %d", lease.value());
            rounds.fetch_add(1);
          }
        });
        if (!started.ok()) std::_Exit(3);
        while (rounds.load() < 1000) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
