// Work held back for company: when a group goes, and that it runs in order.
#include "base/held_work.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = HeldWork::Clock;

struct Groups {
  std::vector<HeldWork::Work> handed;
  HeldWork Holder(Clock::duration hold = 250ms, size_t count = 3) {
    return HeldWork([this](HeldWork::Work work) { handed.push_back(std::move(work)); }, hold, count);
  }
};

TEST(HeldWork, AGroupGoesWhenDue) {
  const Clock::time_point t0(std::chrono::hours(1));
  struct Case {
    const char* name;
    int items;
    bool idle;
    Clock::duration since_first;  // when the hand-over is asked for
    bool handed;
  };
  for (const Case& c : {
           Case{"busy, few and fresh: held", 2, false, 100ms, false},
           Case{"the holder idle", 1, true, 0ms, true},
           Case{"enough of them", 3, false, 0ms, true},
           Case{"the first held long enough", 1, false, 250ms, true},
           Case{"a moment short of that", 1, false, 249ms, false},
       }) {
    Groups groups;
    HeldWork held = groups.Holder();
    std::vector<int> ran;
    for (int i = 0; i < c.items; ++i) held.Hold([&ran, i] { ran.push_back(i); }, t0);
    held.HandOverIfDue(c.idle, t0 + c.since_first);
    ASSERT_EQ(groups.handed.size(), c.handed ? 1u : 0u) << c.name;
    if (!c.handed) continue;
    groups.handed[0]();
    std::vector<int> expected;
    for (int i = 0; i < c.items; ++i) expected.push_back(i);
    EXPECT_EQ(ran, expected) << c.name;
    // Nothing is left to go twice.
    held.HandOverIfDue(true, t0 + 1s);
    EXPECT_EQ(groups.handed.size(), 1u) << c.name;
    EXPECT_EQ(held.WaitMilliseconds(t0 + 1s), -1) << c.name;
  }
}

// The holder's wait ends when the first item is due, not later: a loop
// that sleeps on other timers would otherwise keep a report back.
TEST(HeldWork, WaitEndsWhenTheFirstIsDue) {
  const Clock::time_point t0(std::chrono::hours(1));
  Groups groups;
  HeldWork held = groups.Holder();
  EXPECT_EQ(held.WaitMilliseconds(t0), -1);
  held.Hold([] {}, t0);
  held.Hold([] {}, t0 + 200ms);  // a later one does not push the first back
  EXPECT_EQ(held.WaitMilliseconds(t0 + 100ms), 150);
  EXPECT_EQ(held.WaitMilliseconds(t0 + 100500us), 150);  // rounded up
  EXPECT_EQ(held.WaitMilliseconds(t0 + 250ms), 0);
  EXPECT_EQ(held.WaitMilliseconds(t0 + 2s), 0);
  held.HandOverIfDue(false, t0 + 250ms);
  EXPECT_EQ(groups.handed.size(), 1u);
  // The next group's hold starts with its own first item.
  held.Hold([] {}, t0 + 300ms);
  EXPECT_EQ(held.WaitMilliseconds(t0 + 300ms), 250);
}

}  // namespace
