// The ledger that decides which udp probe a service's datagram counts for.
#include "probing/unmarked_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using probe_clock::MonoTime;

constexpr MonoTime kStart{1000s};

ProbeFlow Flow(uint16_t source_port = 62000) {
  ProbeFlow flow;
  flow.protocol = ProbeProtocol::kUdp;
  flow.version = IcmpVersion::kV4;
  flow.source = ParseIpAddress("198.18.0.1").value();
  flow.destination = ParseIpAddress("198.18.4.2").value();
  flow.source_port = source_port;
  flow.destination_port = 7777;
  return flow;
}

// Probe `a` of the flow left at 0 and waits 300 ms; probe `b` of
// `b_flow` left at `b_sent` with the same timeout, after `a` took, quoted or
// lost what `a_did` says. Does a datagram arriving at `arrival` count for
// `b`?
struct LedgerCase {
  const char* name;
  const char* a_did;  // "waits", "took", "quoted"
  bool b_same_flow;
  std::chrono::milliseconds b_sent;
  std::chrono::milliseconds arrival;
  bool b_takes;
};

class UnmarkedAnswerLedgerTest : public ::testing::TestWithParam<LedgerCase> {};

void PrintTo(const LedgerCase& c, std::ostream* os) { *os << c.name; }

TEST_P(UnmarkedAnswerLedgerTest, DatagramCountsOnlyWhereNoOtherProbeCanHaveCausedIt) {
  const LedgerCase& c = GetParam();
  UnmarkedAnswerLedger ledger;
  const auto a = ledger.Sent(Flow(), kStart, kStart + 300ms);
  if (std::string(c.a_did) == "took") {
    EXPECT_TRUE(ledger.Take(a, kStart + 1ms));
  }
  if (std::string(c.a_did) == "quoted") ledger.Quoted(a);
  const auto b = ledger.Sent(Flow(c.b_same_flow ? 62000 : 62001), kStart + c.b_sent, kStart + c.b_sent + 300ms);
  EXPECT_EQ(ledger.Take(b, kStart + c.arrival), c.b_takes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnmarkedAnswerLedgerTest,
    ::testing::Values(
        // Another probe of the flow still waits: either may have caused it.
        LedgerCase{"OtherProbeWaits", "waits", true, 10ms, 20ms, false},
        // A probe of another flow is no cause.
        LedgerCase{"OtherFlowWaits", "waits", false, 10ms, 20ms, true},
        // The other took its answer and may answer twice until its deadline.
        LedgerCase{"OtherTookAndIsWithinItsDeadline", "took", true, 10ms, 200ms, false},
        LedgerCase{"OtherTookAndItsDeadlinePassed", "took", true, 310ms, 320ms, true},
        // The other took nothing by its deadline: its late answer may still
        // come for one more timeout.
        LedgerCase{"OtherLostAndMayAnswerLate", "waits", true, 310ms, 400ms, false},
        LedgerCase{"OtherLostLongAgo", "waits", true, 700ms, 701ms, true},
        // A router's message quoted the other probe: it stopped short of the
        // destination and causes no datagram.
        LedgerCase{"OtherStoppedAtARouter", "quoted", true, 10ms, 20ms, true},
        // The datagram came before the probe left, or after its deadline.
        LedgerCase{"BeforeTheSend", "quoted", true, 100ms, 50ms, false},
        LedgerCase{"AfterTheDeadline", "quoted", true, 0ms, 301ms, false}),
    [](const ::testing::TestParamInfo<LedgerCase>& info) { return std::string(info.param.name); });

TEST(UnmarkedAnswerLedger, OneDatagramPerProbe) {
  UnmarkedAnswerLedger ledger;
  const auto a = ledger.Sent(Flow(), kStart, kStart + 300ms);
  EXPECT_TRUE(ledger.Take(a, kStart + 1ms));
  EXPECT_FALSE(ledger.Take(a, kStart + 100ms));
}

// Flows that stop sending (targets removed) leave nothing behind once
// their windows closed.
TEST(UnmarkedAnswerLedger, ClosedWindowsLeave) {
  UnmarkedAnswerLedger ledger;
  for (uint16_t port = 61000; port < 62000; ++port) {
    (void)ledger.Sent(Flow(port), kStart, kStart + 300ms);
  }
  EXPECT_EQ(ledger.size(), 1000u);
  (void)ledger.Sent(Flow(), kStart + 10s, kStart + 10s + 300ms);
  EXPECT_EQ(ledger.size(), 1u);
}

}  // namespace
