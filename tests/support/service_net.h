// The suite-wide set-up of the tcp/udp network tests: one routed test
// network, optional preparation of it (routes, testnet scripts), then its
// destination as a service host (ServiceDestination). The outcome is kept,
// so that each test fails with the reason instead of measuring a half-built
// network; without root every test skips and says why.
//
//   class FlowTest : public ServiceNetTest<Case> {
//    protected:
//     static void SetUpTestSuite() {
//       OpenServiceNet([](const TestNet& net) { return net.Script({"multipath"}).status(); });
//     }
//   };
//
// Suites on the daemon fixture derive from DaemonInServiceNet the same way.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/error.h"
#include "support/daemon_in_testnet.h"
#include "support/service_destination.h"
#include "support/testnet.h"

// Steps run on the network before the destination opens; an error stops
// the set-up.
using PrepareServiceNet = std::function<Status(const TestNet&)>;

// The preparation and the service destination of one suite, and how they
// went.
class ServiceNetSetup {
 public:
  // `net` must be ok() and outlive Close().
  void Open(const TestNet& net, const PrepareServiceNet& prepare = {});
  // Closes the destination; call it before the network goes.
  void Close() { destination_.reset(); }
  // For SetUp: ASSERT_TRUE(setup.Ready()) fails with the set-up's error.
  [[nodiscard]] testing::AssertionResult Ready() const;

 private:
  Status status_;
  std::unique_ptr<ServiceDestination> destination_;
};

// A parameterised suite with a network of its own. Suites with nothing to
// prepare inherit SetUpTestSuite as it is.
template <typename Param>
class ServiceNetTest : public testing::TestWithParam<Param> {
 protected:
  static void SetUpTestSuite() { OpenServiceNet(); }
  static void TearDownTestSuite() {
    service_.Close();
    net_.reset();
  }
  void SetUp() override {
    if (!net_->ok()) GTEST_SKIP() << net_->error();
    ASSERT_TRUE(service_.Ready());
  }

  static void OpenServiceNet(const PrepareServiceNet& prepare = {}) {
    net_ = std::make_unique<TestNet>();
    if (net_->ok()) service_.Open(*net_, prepare);
  }

  static inline std::unique_ptr<TestNet> net_;
  static inline ServiceNetSetup service_;
};

// The daemon fixture (DaemonInTestNet) on a network whose destination is a
// service host.
class DaemonInServiceNet : public DaemonInTestNet {
 protected:
  static void SetUpTestSuite() { OpenServiceNet(); }
  static void TearDownTestSuite() {
    service_.Close();
    DaemonInTestNet::TearDownTestSuite();
  }
  void SetUp() override {
    DaemonInTestNet::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(service_.Ready());
  }

  static void OpenServiceNet(const PrepareServiceNet& prepare = {}) {
    DaemonInTestNet::SetUpTestSuite();
    if (net_->ok()) service_.Open(*net_, prepare);
  }

  static inline ServiceNetSetup service_;
};
