// labels: netns;concurrency
// The shared-socket engine in the real test network (scripts/testnet):
// what only it has to show (many runs on one socket, its faults).
// The measuring tests common to both engines live with the run's tests.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mtr/shared_probe_engine.h"
#include "support/mtr_run_helpers.h"
#include "support/subprocess.h"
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

  static MtrResult Measure(const std::string& source, const std::string& destination, MtrOptions options) {
    MtrResult result;
    EXPECT_TRUE(net_->InSource([&] { result = RunMtrOnSharedSockets(source, destination, options); }).ok());
    return result;
  }

  static std::vector<std::string> RealHops(const std::string& family, const std::string& destination) {
    return {Addr("HOP1_" + family), Addr("HOP2_" + family), Addr("HOP3_" + family), destination};
  }

  static bool IpInSource(const std::vector<std::string>& args) {
    SubprocessOptions options;
    options.argv = {"ip", "-n", net_->Namespace("src")};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    auto result = RunSubprocess(options);
    return result.ok() && result.value().ExitedWith(0);
  }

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

int ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Thousands of runs in flight at once, as a large cycle starts them: each
// gets its own report with its own answers, and none costs a thread.
TEST_F(SharedProbeNetnsTest, TenThousandRunsInFlightOnAFewThreads) {
  constexpr int kRuns = 10000;
  const std::vector<std::string> destinations = {Addr("DST4"), Addr("DST6"), Addr("DST4_2"), Addr("DST6_2")};
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<MtrResult> reports(kRuns);
  int done = 0;
  // The engine's threads (and whatever a sanitizer's runtime starts beside
  // them) exist once a first run has gone through.
  ASSERT_EQ(HopHostsOf(Measure("", destinations[0], RunOptions(30, 5000, 1))), RealHops("4", destinations[0]));
  const int threadsBefore = ThreadsOfThisProcess();
  int threadsAtMost = threadsBefore;
  ASSERT_TRUE(net_->InSource([&] {
                    for (int i = 0; i < kRuns; ++i) {
                      MtrOptions options = RunOptions(30, 5000, 2);
                      ASSERT_TRUE(
                          StartSharedRun("", destinations[i % destinations.size()], options, [&, i](MtrResult report) {
                            std::lock_guard<std::mutex> guard(mutex);
                            reports[i] = std::move(report);
                            if (++done == kRuns) finished.notify_all();
                          }).ok());
                    }
                  })
                  .ok());
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished.wait_for(lock, std::chrono::milliseconds(20), [&] { return done == kRuns; })) {
      threadsAtMost = std::max(threadsAtMost, ThreadsOfThisProcess());
    }
  }
  // No thread per run: at most the short-lived one that entered the
  // namespace, and one more for slack.
  EXPECT_LE(threadsAtMost, threadsBefore + 2);
  int wrong = 0;
  for (int i = 0; i < kRuns; ++i) {
    const std::string& destination = destinations[i % destinations.size()];
    const std::string family = destination.find(':') == std::string::npos ? "4" : "6";
    bool right = HopHostsOf(reports[i]) == RealHops(family, destination);
    for (const IcmpHop& hop : reports[i].Hops) right = right && hop.Loss == 0.0f && hop.Snt == 2;
    if (!right && ++wrong <= 5) ADD_FAILURE() << "run " << i << " to " << destination;
  }
  EXPECT_EQ(wrong, 0);
}

// A source address that goes away while runs use its socket: its runs lose
// their probes, runs from other sources go on, and once the address is back
// a run from it measures again.
TEST_F(SharedProbeNetnsTest, SourceAddressRemovedAndRestored) {
  const std::string source = Addr("SRC4_2");
  ASSERT_EQ(HopHostsOf(Measure(source, Addr("DST4"), RunOptions(30, 2000, 1))), RealHops("4", Addr("DST4")));

  ASSERT_TRUE(IpInSource({"addr", "del", source + "/24", "dev", "east"}));
  MtrResult gone = Measure(source, Addr("DST4"), RunOptions(5, 300, 1));
  MtrResult other = Measure("", Addr("DST4"), RunOptions(30, 2000, 1));
  ASSERT_TRUE(IpInSource({"addr", "add", source + "/24", "dev", "east"}));

  EXPECT_EQ(HopHostsOf(gone), std::vector<std::string>(4, "???"));
  EXPECT_EQ(HopHostsOf(other), RealHops("4", Addr("DST4")));
  EXPECT_EQ(HopHostsOf(Measure(source, Addr("DST4"), RunOptions(30, 2000, 1))), RealHops("4", Addr("DST4")));
}

// A source that is no address of this host never gets a socket: every probe
// fails at once, with no wait for its timeout.
TEST_F(SharedProbeNetnsTest, SourceThatIsNotLocalLosesEveryProbe) {
  for (const std::string& source : {std::string("192.0.2.99"), std::string("2001:db8:ffff::99"), Addr("SRC6_2")}) {
    SCOPED_TRACE(source);
    MtrResult result = Measure(source, Addr("DST4"), RunOptions(4, 60000, 2));
    EXPECT_EQ(HopHostsOf(result), std::vector<std::string>(3, "???"));
    EXPECT_EQ(result.SrcAddress, source);
  }
}

}  // namespace
