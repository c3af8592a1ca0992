// Onward loss of each hop of a report: a router that limits its answers
// shows loss that the hops after it do not confirm, real loss carries on to
// the destination, and hops that never answered lower nothing before them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/onward_loss.h"

namespace {

// A hop of a report: "???" never answered (and so lost every probe).
struct HopSpec {
  std::string host;
  float loss = 0;
};

struct OnwardCase {
  const char* name;
  std::vector<HopSpec> hops;
  std::vector<float> onward;
};

class OnwardLossTest : public ::testing::TestWithParam<OnwardCase> {};

TEST_P(OnwardLossTest, LeastLossOfTheHopAndTheAnsweringHopsAfterIt) {
  std::vector<IcmpHop> hops;
  for (const HopSpec& spec : GetParam().hops) {
    IcmpHop hop;
    hop.Success = spec.host != "???";
    hop.Address = hop.Host = spec.host;
    hop.TTL = static_cast<int64_t>(hops.size() + 1);
    hop.Snt = 10;
    hop.Loss = spec.loss;
    hops.push_back(hop);
  }
  EXPECT_EQ(OnwardLossPercents(std::span<const IcmpHop>(hops)), GetParam().onward);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, OnwardLossTest,
    ::testing::Values(
        OnwardCase{"RateLimitedMiddleHop",
                   {{"10.0.0.1", 0}, {"10.0.1.1", 60.000004f}, {"10.0.2.1", 0}, {"10.0.9.9", 0}},
                   {0, 0, 0, 0}},
        // Loss from hop 3 on: the least loss after it is what the path loses
        // from there, a later router's extra limiting (hop 4) included as
        // no more than that.
        OnwardCase{"RealLossFromHopThreeOn",
                   {{"10.0.0.1", 0}, {"10.0.1.1", 0}, {"10.0.2.1", 30.000002f}, {"10.0.3.1", 70}, {"10.0.9.9", 40}},
                   {0, 0, 30.000002f, 40, 40}},
        OnwardCase{"SilentHopsInBetween",
                   {{"10.0.0.1", 20}, {"???", 100}, {"???", 100}, {"10.0.3.1", 10}, {"10.0.9.9", 10}},
                   {10, 10, 10, 10, 10}},
        // Nothing answers after hop 2: its own loss stands, and the silent
        // tail keeps its 100 %.
        OnwardCase{
            "UnreachedDestination", {{"10.0.0.1", 0}, {"10.0.1.1", 50}, {"???", 100}, {"???", 100}}, {0, 50, 100, 100}},
        OnwardCase{"NothingAnswered", {{"???", 100}, {"???", 100}}, {100, 100}}, OnwardCase{"Empty", {}, {}},
        OnwardCase{"SingleHop", {{"10.0.9.9", 30.000002f}}, {30.000002f}},
        OnwardCase{"SingleSilentHop", {{"???", 100}}, {100}}),
    [](const auto& info) { return std::string(info.param.name); });

// A hop that never answered counts for nothing after another hop, whatever
// loss its record says (a hand-edited line read by the report program).
TEST(OnwardLossTest, HopThatNeverAnsweredLowersNoHopBeforeIt) {
  const std::vector<HopLoss> hops = {{true, 40}, {false, 0}, {true, 20}};
  EXPECT_EQ(OnwardLossPercents(std::span<const HopLoss>(hops)), (std::vector<float>{20, 0, 20}));
}

}  // namespace
