// The estimate of a cycle's probes from the last runs of its targets.
#include "server/probe_budget.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

RunKey Key(const std::string& dst) { return RunKey{"0.0.0.0", dst, "n", "o"}; }

TEST(ProbeBudget, NoEstimateWhileNoRunFinished) {
  ProbeBudget budget;
  EXPECT_EQ(budget.Estimate({Key("a"), Key("b")}), std::nullopt);
  EXPECT_EQ(budget.Estimate({}), std::nullopt);
}

TEST(ProbeBudget, KnownTargetsCountTheirLastRun) {
  ProbeBudget budget;
  budget.Record(Key("a"), 40);
  budget.Record(Key("b"), 10);
  budget.Record(Key("a"), 20);  // the latest run counts
  EXPECT_EQ(budget.Estimate({Key("a"), Key("b")}), 30);
}

// The longest run of the cycle's targets: the latest run of each counts,
// targets outside the cycle do not, and without a finished run none is known.
TEST(ProbeBudget, LongestIsTheMostTheCyclesLatestRunsSent) {
  ProbeBudget budget;
  EXPECT_EQ(budget.Longest({Key("a")}), std::nullopt);
  budget.Record(Key("a"), 40);
  budget.Record(Key("b"), 10);
  budget.Record(Key("x"), 900);
  EXPECT_EQ(budget.Longest({Key("a"), Key("b"), Key("c")}), 40);
  budget.Record(Key("a"), 5);
  EXPECT_EQ(budget.Longest({Key("a"), Key("b")}), 10);
  EXPECT_EQ(budget.Longest({Key("c")}), std::nullopt);
}

// Targets without a finished run count as the mean of the known ones.
TEST(ProbeBudget, UnknownTargetsCountAsTheMean) {
  ProbeBudget budget;
  budget.Record(Key("a"), 10);
  budget.Record(Key("b"), 21);
  EXPECT_EQ(budget.Estimate({Key("a"), Key("b"), Key("c"), Key("d")}), 31 + 31);
  // A target listed twice runs twice.
  EXPECT_EQ(budget.Estimate({Key("a"), Key("a")}), 20);
  // Known targets outside the cycle play no part in it.
  EXPECT_EQ(budget.Estimate({Key("b"), Key("x")}), 42);
}

// A target whose last run sent nothing (no route: every probe failed before
// its send) is known, at 0: it costs the cycle nothing and counts in the mean.
TEST(ProbeBudget, TargetThatSentNothingCountsZero) {
  ProbeBudget budget;
  budget.Record(Key("a"), 0);
  EXPECT_EQ(budget.Estimate({Key("a")}), 0);
  EXPECT_TRUE(ProbesFit(*budget.Estimate({Key("a")}), 1, 1s));
  budget.Record(Key("b"), 20);
  EXPECT_EQ(budget.Estimate({Key("a"), Key("b"), Key("c")}), 30);
}

TEST(ProbeBudget, KeepOnlyDropsTargetsThatLeftTheList) {
  ProbeBudget budget;
  for (int i = 0; i < 100; ++i) budget.Record(Key(std::to_string(i)), i);
  budget.KeepOnly({Key("3"), Key("7"), Key("none")});
  EXPECT_EQ(budget.size(), 2u);
  EXPECT_EQ(budget.Estimate({Key("3"), Key("7")}), 10);
  EXPECT_EQ(budget.Estimate({Key("50")}), std::nullopt);
}

TEST(ProbeBudget, FitsUpToRateTimesInterval) {
  EXPECT_TRUE(ProbesFit(6000, 100, 60s));
  EXPECT_FALSE(ProbesFit(6001, 100, 60s));
  EXPECT_TRUE(ProbesFit(0, 1, 1s));
  // No overflow where rate times interval leaves 64 bits.
  EXPECT_TRUE(ProbesFit(INT64_MAX, INT64_MAX, 86400s));
}

}  // namespace
