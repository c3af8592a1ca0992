// A test network with the daemon under test and the thousand answering
// destinations of AddManyDestinations, set up once per test binary; each
// test ends with the network's faults cleared ("testnet clear").
#pragma once

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/daemon_in_testnet.h"
#include "support/router_limits.h"

class ManyDestinationsTest : public DaemonInTestNet {
 protected:
  static void SetUpTestSuite() {
    DaemonInTestNet::SetUpTestSuite();
    if (net_->ok()) destinationsAdded_ = AddManyDestinations(*net_);
  }

  void SetUp() override {
    DaemonInTestNet::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(destinationsAdded_.ok()) << destinationsAdded_.error().message();
  }

  void TearDown() override {
    DaemonInTestNet::TearDown();
    if (net_ && net_->ok()) {
      EXPECT_TRUE(net_->Script({"clear"}).ok());
    }
  }

 private:
  static inline Status destinationsAdded_;
};
