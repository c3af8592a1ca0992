// The round trip of a probe from kernel receive stamps: send and receive on
// the real-time clock, the monotonic fallback when that clock is stepped or
// gives no stamp, and the deadline rule for answers read late.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "probing/probe_clock.h"

namespace {

using namespace std::chrono_literals;
using probe_clock::Instant;
using probe_clock::MonoTime;
using probe_clock::RealTime;

// The probe sends at mono 1000 s / real 2026-ish; the two clocks agree on
// the rate unless a case steps the real-time one.
const MonoTime kSentMono{1000s};
const RealTime kSentReal{1'800'000'000s};
const Instant kSent{kSentMono, kSentReal};
const MonoTime kDeadline = kSentMono + 1000ms;

struct ClockCase {
  std::string name;
  std::optional<std::chrono::nanoseconds> stamp_after_send;  // on the real-time clock; none: no stamp
  std::chrono::nanoseconds read_after_send;                  // on the monotonic clock
  std::chrono::nanoseconds real_step;                        // real-time clock step between send and read
  std::chrono::nanoseconds expected_round_trip;
  bool expected_in_time;
  bool expected_from_stamp;
  bool expected_before_departure = false;
};

class ProbeClockTest : public testing::TestWithParam<ClockCase> {};

TEST_P(ProbeClockTest, Judge) {
  const ClockCase& c = GetParam();
  std::optional<RealTime> stamp;
  if (c.stamp_after_send) stamp = kSentReal + *c.stamp_after_send;
  const Instant read{kSentMono + c.read_after_send, kSentReal + c.read_after_send + c.real_step};
  const probe_clock::Arrival arrival = probe_clock::Judge(kSent, stamp, read, kDeadline);
  EXPECT_EQ(arrival.round_trip, c.expected_round_trip);
  EXPECT_EQ(arrival.before_deadline, c.expected_in_time);
  EXPECT_EQ(arrival.from_kernel_stamp, c.expected_from_stamp);
  EXPECT_EQ(arrival.before_departure, c.expected_before_departure);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeClockTest,
    testing::Values(
        // The thread read the answer 400 ms after it arrived: the network's
        // 30 us are reported, not the thread's delay.
        ClockCase{"ReadLateInTimeTakesTheKernelStamp", 30us, 400ms, 0ns, 30us, true, true},
        ClockCase{"ReadAtOnce", 45us, 52us, 0ns, 45us, true, true},
        ClockCase{"StampedJustBeforeTheDeadlineReadAfterIt", 999'999'999ns, 1300ms, 0ns, 999'999'999ns, true, true},
        ClockCase{"StampedAtTheDeadlineCounts", 1000ms, 1001ms, 0ns, 1000ms, true, true},
        ClockCase{"StampedJustAfterTheDeadlineDoesNotCount", 1'000'000'001ns, 1300ms, 0ns, 1'000'000'001ns, false,
                  true},
        // The real-time clock stepped back an hour between send and
        // receive: the stamp is before the send. It cannot be told from a
        // message that arrived before the send, so it answers nothing.
        ClockCase{"StepBackFallsBackToMonotonic", -3600s + 30us, 2ms, -3600s, 2ms, true, false, true},
        // An earlier probe's answer, queued just before this one left.
        ClockCase{"StampedBeforeTheSendIsNoAnswer", -1us, 2ms, 0ns, 2ms, true, false, true},
        // Stepped forward: the stamp is later than the read itself.
        ClockCase{"StepForwardFallsBackToMonotonic", 3600s + 30us, 2ms, 3600s, 2ms, true, false},
        ClockCase{"NoStampFallsBackToMonotonic", std::nullopt, 5ms, 0ns, 5ms, true, false},
        // Without a usable stamp only the read time tells the arrival.
        ClockCase{"FallbackReadAfterTheDeadlineDoesNotCount", std::nullopt, 1200ms, 0ns, 1200ms, false, false},
        ClockCase{"StampEqualToTheSendIsZero", 0ns, 1ms, 0ns, 0ns, true, true}),
    [](const testing::TestParamInfo<ClockCase>& info) { return info.param.name; });

struct DepartureCase {
  std::string name;
  std::optional<std::chrono::nanoseconds> transmit_after_read;  // on the real-time clock
  std::chrono::nanoseconds expected_shift;                      // of the departure from the read
};

class DepartureTest : public testing::TestWithParam<DepartureCase> {};

TEST_P(DepartureTest, TransmitStampWhenPlausible) {
  const DepartureCase& c = GetParam();
  std::optional<RealTime> stamp;
  if (c.transmit_after_read) stamp = kSentReal + *c.transmit_after_read;
  const Instant later{kSentMono + 200ms, kSentReal + 200ms};
  const Instant departure = probe_clock::Departure(kSent, stamp, later);
  EXPECT_EQ(departure.mono, kSentMono + c.expected_shift);
  EXPECT_EQ(departure.real, kSentReal + c.expected_shift);
}

INSTANTIATE_TEST_SUITE_P(Cases, DepartureTest,
                         testing::Values(
                             // The thread lost the processor for 130 ms between its clock read
                             // and the request leaving: the wait is not the network's.
                             DepartureCase{"PreemptedBeforeTheSendUsesTheStamp", 130ms, 130ms},
                             DepartureCase{"StampAtOnce", 3us, 3us},
                             DepartureCase{"NoStampKeepsTheRead", std::nullopt, 0ns},
                             DepartureCase{"StampBeforeTheReadIsAClockStep", -1s, 0ns},
                             DepartureCase{"StampAfterTheLaterReadIsAClockStep", 1h, 0ns}),
                         [](const testing::TestParamInfo<DepartureCase>& info) { return info.param.name; });

TEST(ProbeClockNow, RealTimePartFollowsTheMonotonicOne) {
  const Instant first = probe_clock::Now();
  const Instant second = probe_clock::Now();
  EXPECT_GE(second.mono, first.mono);
  // One real-time clock, in nanoseconds since the epoch, not some other.
  const auto since_epoch = first.real.time_since_epoch();
  EXPECT_GT(since_epoch, 1'700'000'000s);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - first.real), 5s);
}

}  // namespace
