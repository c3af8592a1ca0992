// labels: unit;concurrency
// The send slots of the probe pacer, on a clock the test moves by hand.
#include "probing/probe_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = ProbePacer::Clock;

class ManualClock {
 public:
  ProbePacer::NowFunction Function() {
    return [this] { return Clock::time_point(Clock::duration(now_.load())); };
  }
  void Set(Clock::duration since_epoch) { now_.store(since_epoch.count()); }

 private:
  std::atomic<Clock::rep> now_{0};
};

class PacerTest : public ::testing::Test {
 protected:
  static Clock::time_point At(Clock::duration since_epoch) { return Clock::time_point(since_epoch); }

  ManualClock clock_;
  ProbePacer pacer_{clock_.Function()};
};

TEST_F(PacerTest, OffGivesNoSlot) {
  clock_.Set(5s);
  EXPECT_EQ(pacer_.Claim(), std::nullopt);
  pacer_.SetRate(0);
  EXPECT_EQ(pacer_.Claim(), std::nullopt);
  pacer_.SetRate(-3);
  EXPECT_EQ(pacer_.rate(), 0);
  EXPECT_EQ(pacer_.Claim(), std::nullopt);
}

TEST_F(PacerTest, ClaimsAtOneInstantAreSpacedByTheGap) {
  clock_.Set(10s);
  pacer_.SetRate(100);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pacer_.Claim(), At(10s + i * 10ms)) << i;
}

// A pacer left idle saves no credit: after a pause the next claim is now
// and the one after it a full gap later, not a burst.
TEST_F(PacerTest, IdleTimeBuysNoBurst) {
  pacer_.SetRate(4);
  clock_.Set(1s);
  EXPECT_EQ(pacer_.Claim(), At(1s));
  clock_.Set(60s);
  EXPECT_EQ(pacer_.Claim(), At(60s));
  EXPECT_EQ(pacer_.Claim(), At(60s + 250ms));
}

// A claim made between slots waits only for the rest of the gap.
TEST_F(PacerTest, ClaimInsideTheGapWaitsForItsEnd) {
  pacer_.SetRate(10);
  clock_.Set(2s);
  EXPECT_EQ(pacer_.Claim(), At(2s));
  clock_.Set(2s + 30ms);
  EXPECT_EQ(pacer_.Claim(), At(2s + 100ms));
  clock_.Set(2s + 250ms);
  EXPECT_EQ(pacer_.Claim(), At(2s + 250ms));
}

// A new rate spaces the next slot from the last one taken under the old.
TEST_F(PacerTest, NewRateCountsFromTheLastSlot) {
  pacer_.SetRate(1);
  clock_.Set(3s);
  EXPECT_EQ(pacer_.Claim(), At(3s));
  EXPECT_EQ(pacer_.Claim(), At(4s));
  pacer_.SetRate(1000);
  EXPECT_EQ(pacer_.Claim(), At(4s + 1ms));
  pacer_.SetRate(0);
  EXPECT_EQ(pacer_.Claim(), std::nullopt);
  pacer_.SetRate(2);
  EXPECT_EQ(pacer_.Claim(), At(4s + 1ms + 500ms));
}

// Gaps that do not divide a second evenly do not drift apart from the rate
// by more than a nanosecond per slot.
TEST_F(PacerTest, UnevenGapStaysWithinANanosecondPerSlot) {
  pacer_.SetRate(3);
  clock_.Set(0s);
  std::optional<Clock::time_point> slot;
  for (int i = 0; i <= 3000; ++i) slot = pacer_.Claim();
  ASSERT_TRUE(slot);
  // Slot 3000 is 3000 gaps of a third of a second after slot 0.
  const auto end = slot->time_since_epoch();
  EXPECT_LE(end, 1000s);
  EXPECT_GE(end, 1000s - 3000ns);
}

// Threads claiming together each get a slot of their own: with the clock
// standing still, the slots are exactly the first N multiples of the gap.
TEST_F(PacerTest, ConcurrentClaimsGetDistinctSlots) {
  constexpr int kThreads = 8;
  constexpr int kClaims = 500;
  pacer_.SetRate(1000);
  clock_.Set(7s);
  std::vector<std::vector<Clock::time_point>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, &taken, t] {
      for (int i = 0; i < kClaims; ++i) taken[t].push_back(pacer_.Claim().value());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<Clock::time_point> all;
  for (const auto& list : taken) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kClaims));
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], At(7s + i * 1ms)) << i;
}

// Slots taken a few at a time: as many as the span holds at the rate (one
// at least, never more than asked for), ending now when the slots since
// the last one taken hold the run, else that many gaps after it; a single
// Claim between runs takes its turn in the sequence.
TEST_F(PacerTest, ClaimRunTakesWhatTheSpanHolds) {
  clock_.Set(10s);
  EXPECT_EQ(pacer_.ClaimRun(8, 25ms), std::nullopt) << "off";
  pacer_.SetRate(400);  // a slot every 2.5 ms
  std::optional<ProbePacer::SlotRun> run = pacer_.ClaimRun(100, 25ms);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->count, 10u);
  EXPECT_EQ(run->last, At(10s)) << "a fresh pacer: the run goes out at once";
  run = pacer_.ClaimRun(3, 25ms);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->count, 3u);
  EXPECT_EQ(run->last, At(10s + 7500us));  // 2.5 ms, 5 ms, 7.5 ms
  EXPECT_EQ(pacer_.Claim(), At(10s + 10ms));
  run = pacer_.ClaimRun(0, 25ms);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->count, 1u);
  EXPECT_EQ(run->last, At(10s + 12500us));
  // 20 ms later the slots since the last one hold 8 of a run of 10: it
  // ends two gaps from now.
  clock_.Set(10s + 32500us);
  run = pacer_.ClaimRun(100, 25ms);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->count, 10u);
  EXPECT_EQ(run->last, At(10s + 37500us));
  // Idle: credit reaches back no further than the run.
  clock_.Set(20s);
  run = pacer_.ClaimRun(100, 25ms);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->last, At(20s));
  EXPECT_EQ(pacer_.Claim(), At(20s + 2500us));
  // A gap longer than the span: one slot at a time.
  pacer_.SetRate(10);
  clock_.Set(30s);
  run = pacer_.ClaimRun(100, 25ms);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->count, 1u);
  EXPECT_EQ(run->last, At(30s));
  run = pacer_.ClaimRun(100, 25ms);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->last, At(30s + 100ms));
}

// The batch span keeps the longest run, one probe a batch, within half the
// interval, never above 50 ms, and always a whole fraction of 100 ms.
TEST(PacedBatchSpan, FitsTheLongestRunIntoHalfTheInterval) {
  struct Case {
    int64_t probes;
    std::chrono::seconds interval;
    std::chrono::nanoseconds span;
  };
  for (const Case& c : {
           Case{20, 12s, 100ms},               // short runs: the longest span
           Case{300, 60s, 100ms},              // 100 ms wanted exactly
           Case{0, 60s, 50ms},                 // nothing known to fit
           Case{155, 12s, 100000000ns / 3},    // 38.7 ms wanted
           Case{300, 10s, 100000000ns / 7},    // 16.7 ms wanted, a hair under a sixth
           Case{600, 60s, 50ms},               // 50 ms wanted exactly
           Case{3000, 1s, 100000000ns / 601},  // 0.17 ms wanted
       }) {
    SCOPED_TRACE(std::to_string(c.probes) + " probes in " + std::to_string(c.interval.count()) + " s");
    const std::chrono::nanoseconds span = PacedBatchSpan(c.probes, c.interval);
    EXPECT_EQ(span, c.span);
    if (c.probes > 0) {
      EXPECT_LE(span * c.probes, std::chrono::nanoseconds(c.interval) / 2);
    }
  }
}

}  // namespace
