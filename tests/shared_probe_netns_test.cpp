// labels: netns
// The shared-socket engine in the real test network (scripts/testnet):
// what only it has to show (many runs on one socket, its faults).
// The measuring tests common to both engines live with the run's tests.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "mtr/shared_probe_engine.h"
#include "support/mtr_run_helpers.h"
#include "support/testnet.h"

namespace {

class SharedProbeNetnsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { net_ = std::make_unique<TestNet>(); }
  static void TearDownTestSuite() { net_.reset(); }
  void SetUp() override {
    if (!net_->ok()) GTEST_SKIP() << net_->error();
  }
  static std::string Addr(const std::string& key) { return net_->Addr(key); }

  static std::unique_ptr<TestNet> net_;
};

std::unique_ptr<TestNet> SharedProbeNetnsTest::net_;

TEST_F(SharedProbeNetnsTest, GivesTheFourHops) {
  for (const std::string family : {"4", "6"}) {
    MtrResult result;
    ASSERT_TRUE(net_->InSource([&] {
                      MtrOptions options = RunOptions(30, 2000, 3);
                      result = RunMtrOnSharedSockets("", Addr("DST" + family), options);
                    })
                    .ok());
    EXPECT_EQ(HopHostsOf(result), (std::vector<std::string>{Addr("HOP1_" + family), Addr("HOP2_" + family),
                                                            Addr("HOP3_" + family), Addr("DST" + family)}));
    for (const IcmpHop& hop : result.Hops) EXPECT_EQ(hop.Loss, 0.0f);
  }
}

}  // namespace
