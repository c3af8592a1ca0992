// The fixture of the end-to-end network tests: one routed test network for
// the whole suite (it takes seconds to bring up), and for each test a fresh
// directory with a daemon in it, to be configured and started on the source
// host.
//
//   class ReloadTest : public DaemonInTestNet {};
//   TEST_F(ReloadTest, NewTargetMeasured) {
//     daemon_->WriteConfig("interval: 1\ntargets:\n  - {dst: " + Addr("DST4") + "}\n");
//     StartOnSource();
//     ...
//   }
//
// Without root (no network) every test of the suite skips and says why.
// A suite that changes the network (loss rules, addresses) puts it back in
// its own TearDown after calling this one's.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/daemon_under_test.h"
#include "support/temp_dir.h"
#include "support/testnet.h"

// The daemon's two probe engines, as its configuration picks them
// (probe_sockets). Their reports must be the same, so the measuring tests
// run on both.
enum class ProbeEngine { kPerProbe, kShared };

// The configuration line that picks `engine`: none for the default
// (per-probe), which is what a file without the key gets.
std::string ProbeSocketsLine(ProbeEngine engine);
// "PerProbe" or "Shared", for test names.
std::string ProbeEngineName(ProbeEngine engine);
void PrintTo(ProbeEngine engine, std::ostream* out);

class DaemonInTestNet : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  // Ends the daemon (if it still runs) before the directory goes.
  void TearDown() override;

  // A value of "testnet addrs", e.g. Addr("DST4").
  static std::string Addr(const std::string& key) { return net_->Addr(key); }
  // The hosts of the four hops from the source host to DST4 (ipVersion 4)
  // or DST6 (6), as a result line lists them.
  static std::vector<std::string> RealHops(int ipVersion);

  // Configuration lines for short cycles of cheap measurements here: one
  // probe per hop, at most 6 hops (the destinations answer at hop 4),
  // 300 ms per probe. Targets and other keys follow.
  static std::string CheapCycles(int intervalSeconds);

  // Starts the daemon with Argv(extra) in the source host's namespace and
  // waits until its server has started and its signal loop takes signals.
  // Fails the test (fatally) otherwise; callers that go on after it check
  // HasFatalFailure() or wrap it in ASSERT_NO_FATAL_FAILURE.
  void StartOnSource(const std::vector<std::string>& extra = {});

  static std::unique_ptr<TestNet> net_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<DaemonUnderTest> daemon_;
};
