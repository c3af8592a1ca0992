// labels: netns
// The real daemon with a probe rate: the "Start Mtr" entries of a cycle are
// spread over the interval, each target at its own offset, and the same
// targets start in the same order every cycle, a reload that changes the
// rate included. The targets are no addresses, so no probe leaves the host
// and no privilege is needed; only the starts are paced.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/start_offset.h"
#include "support/daemon_under_test.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPacedTargets = 10;
constexpr std::chrono::seconds kInterval{3};

std::string Config(int64_t rate) {
  std::string yaml = "interval: 3\nmax_hops: 1\nprobe_rate: " + std::to_string(rate) + "\ntargets:\n";
  for (int i = 0; i < kPacedTargets; ++i) {
    yaml += "  - {dst: far-" + std::to_string(i) + ", target_node: node-" + std::to_string(i) + ", operator: op}\n";
  }
  return yaml;
}

TEST(DaemonPacingTest, StartsSpreadOverTheIntervalInOneOrderEveryCycle) {
  auto dir = TempDir::Make("pacing");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  DaemonUnderTest daemon(dir.value()->path());
  daemon.WriteConfig(Config(500));

  // The order the offsets give.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> expected;
  for (int i = 0; i < kPacedTargets; ++i) {
    RunKey key{"", "far-" + std::to_string(i), "node-" + std::to_string(i), "op"};
    expected.emplace_back(StartOffset(key, kInterval), "Start Mtr from  to " + key.dst);
  }
  std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first < b.first; });

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(daemon.Start(daemon.Argv()).ok());
  // Each start entry with the time it was first seen: a start can be seen
  // late, never before it happened, so only lower bounds are checked.
  std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> starts;
  bool reloaded = false;
  const auto deadline = before + DaemonUnderTest::kPatience;
  while (starts.size() < 3 * kPacedTargets && std::chrono::steady_clock::now() < deadline) {
    std::vector<std::string> seen;
    for (const std::string& entry : daemon.Entries()) {
      if (entry.starts_with("Start Mtr from ")) seen.push_back(entry);
    }
    const auto now = std::chrono::steady_clock::now() - before;
    for (size_t i = starts.size(); i < seen.size(); ++i) starts.emplace_back(seen[i], now);
    if (!reloaded && starts.size() >= kPacedTargets && daemon.WaitUntilSignalLoopReady()) {
      // A new rate from the next cycle on; the offsets stay.
      daemon.WriteConfig(Config(50));
      ASSERT_TRUE(daemon.Signal(SIGHUP).ok());
      reloaded = true;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(daemon.Signal(SIGINT).ok());
  EXPECT_TRUE(daemon.Wait().ExitedWith(1));

  ASSERT_GE(starts.size(), static_cast<size_t>(3 * kPacedTargets));
  for (int cycle = 0; cycle < 3; ++cycle) {
    for (int i = 0; i < kPacedTargets; ++i) {
      const auto& [entry, seen] = starts[cycle * kPacedTargets + i];
      EXPECT_EQ(entry, expected[i].second) << "cycle " << cycle << " place " << i;
      EXPECT_GE(seen, cycle * kInterval + expected[i].first) << entry << " in cycle " << cycle;
    }
  }
  // Spread indeed: the offsets of these targets cover most of the interval.
  EXPECT_GT(expected.back().first - expected.front().first, kInterval / 2);
}

}  // namespace
