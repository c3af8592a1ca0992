// labels: unit;concurrency
// Readers of the store never see a half-made state while reloads and target
// updates run beside them: every target list read is one of the lists that
// was ever stored, and every set of run options comes from one file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/probe_sockets_name.h"
#include "support/temp_dir.h"

namespace {

// One configuration file as text, together with the values the store should hold after loading it.
struct Variant {
  std::string yaml;
  std::vector<MtrTarget> targets;
  int64_t maxHops, pingCount, timeoutMs, interval;
  ProbeSockets probeSockets;
};

// The numbers run upward from base: 11 gives 11, 12, 13 and 14, while 21 gives 21 to 24. The two
// files share no value in any field, so options mixed from both match neither.
Variant MakeVariant(const std::string& tag, int count, int64_t base, ProbeSockets probeSockets) {
  Variant v;
  v.maxHops = base;
  v.pingCount = base + 1;
  v.timeoutMs = base + 2;
  v.interval = base + 3;
  v.probeSockets = probeSockets;
  v.yaml = "node_name: " + tag + "\nmax_hops: " + std::to_string(v.maxHops) +
           "\nping_count: " + std::to_string(v.pingCount) + "\ntimeout_ms: " + std::to_string(v.timeoutMs) +
           "\ninterval: " + std::to_string(v.interval) +
           "\nprobe_sockets: " + std::string(ProbeSocketsName(probeSockets)) + "\ntargets:\n";
  for (int i = 0; i < count; ++i) {
    // The same strings go into the YAML and the expected list. The fields the YAML leaves out keep
    // the defaults of MtrTarget on both sides.
    MtrTarget t{"10.0.0." + std::to_string(i), "10.1.0." + std::to_string(i), tag + "-far", tag + "-op"};
    v.yaml += "  - {src: " + t.Src + ", dst: " + t.Dst + ", target_node: " + t.TargetNode +
              ", operator: " + t.Operator + "}\n";
    v.targets.push_back(t);
  }
  return v;
}

// The inner block closes the stream and so flushes it before the rename. Without it, the renamed
// file could still lack buffered text when Reload reads it.
void WriteAtomically(const std::string& path, const std::string& text) {
  std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(temporary, path);
}

TEST(ConfigConcurrency, ReadersSeeWholeStates) {
  auto dir = TempDir::Make("config-conc");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  const std::string path = dir.value()->File("hopvane.yaml");

  // The lists have 40, 7 and 25 entries and differ in their node names, so a torn or mixed list
  // equals none of them.
  const Variant a = MakeVariant("a", 40, 11, ProbeSockets::kPerProbe);
  const Variant b = MakeVariant("b", 7, 21, ProbeSockets::kShared);
  std::vector<MtrTarget> fromApi;
  for (int i = 0; i < 25; ++i) fromApi.push_back({"", "192.0.2." + std::to_string(i), "api", ""});

  WriteAtomically(path, a.yaml);
  Result<std::shared_ptr<Config>> created = NewConfig(path);
  ASSERT_TRUE(created.ok()) << created.error().message();
  std::shared_ptr<Config> config = created.value();

  std::atomic<bool> done{false};
  std::atomic<int> badLists{0}, badOptions{0}, badIntervals{0}, reads{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    // The threads capture locals by reference, so they must be joined before this scope ends.
    readers.emplace_back([&] {
      while (!done.load()) {
        std::vector<MtrTarget> list = config->GetTargets();
        if (list != a.targets && list != b.targets && list != fromApi) ++badLists;
        // Taken once per pass, with the three values read from the same object. A separate call
        // for each value could straddle a reload and report a mix that the store never held.
        MtrOptions o = config->GenerateMtrOptions();
        int64_t hops = o.MaxHops(), snt = o.SntSize(), timeout = o.TimeoutMs();
        bool fromA = hops == a.maxHops && snt == a.pingCount && timeout == a.timeoutMs;
        bool fromB = hops == b.maxHops && snt == b.pingCount && timeout == b.timeoutMs;
        if (!fromA && !fromB) ++badOptions;
        // Read by its own call, so it may come from a later file than the options above and is
        // checked alone.
        int64_t interval = config->CurrentInterval().count();
        if (interval != a.interval && interval != b.interval) ++badIntervals;
        // Both values are valid, so only ThreadSanitizer can fault this read.
        (void)config->CurrentProbeSockets();
        ++reads;
      }
    });
  }

  int failedReloads = 0;
  // The store starts with a, so round 0 loads b and each later round switches files. Every third
  // round adds a broken file, 100 in total.
  for (int round = 0; round < 300; ++round) {
    const Variant& next = (round % 2) ? a : b;
    WriteAtomically(path, next.yaml);
    if (!config->Reload().ok()) ++failedReloads;
    config->UpdateTargets(fromApi);
    if (round % 3 == 0) {
      WriteAtomically(path, "targets: [\n");
      if (config->Reload().ok()) ++failedReloads;  // a broken file must be refused
    }
  }
  // Let the readers overlap at least a few writes before stopping them.
  while (reads.load() < 1000) std::this_thread::yield();
  // Must be set before the joins, or the readers would loop forever.
  done = true;
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(failedReloads, 0);
  EXPECT_EQ(badLists.load(), 0);
  EXPECT_EQ(badOptions.load(), 0);
  EXPECT_EQ(badIntervals.load(), 0);
}

}  // namespace
