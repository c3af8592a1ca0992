// labels: netns
// Real faults injected into the real daemon measuring the routed test
// network: threads refused by a pids limit in the middle of a cycle, a storm
// of SIGHUPs, a source address taken away from the host, the result file's
// directory removed before a reload. The daemon keeps going, loses or
// doubles no report line, and still stops cleanly on SIGINT. Also reloads
// that switch the probe engine while runs are in flight.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_in_testnet.h"
#include "support/testnet.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

size_t CountStartingWith(const std::vector<std::string>& entries, const std::string& prefix) {
  size_t count = 0;
  for (const std::string& entry : entries) count += StartsWith(entry, prefix) ? 1 : 0;
  return count;
}

// Runs "ip -n NAMESPACE ARGS..."; whether it succeeded.
bool IpIn(const std::string& ns, const std::vector<std::string>& args) {
  SubprocessOptions options;
  options.argv = {"ip", "-n", ns};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto result = RunSubprocess(options);
  return result.ok() && result.value().ExitedWith(0);
}

// A child group of the pids controller (cgroup v2 when it carries the
// controller, else the v1 pids hierarchy), removed when it goes. The
// group must be empty by then.
class PidsGroup {
 public:
  static Result<std::unique_ptr<PidsGroup>> Make(const std::string& name, int maxPids) {
    std::string root;
    std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
    std::string line;
    if (std::getline(controllers, line) && (" " + line + " ").find(" pids ") != std::string::npos) {
      std::ofstream("/sys/fs/cgroup/cgroup.subtree_control") << "+pids";
      root = "/sys/fs/cgroup";
    } else if (fs::exists("/sys/fs/cgroup/pids/pids.max") || fs::exists("/sys/fs/cgroup/pids/tasks")) {
      root = "/sys/fs/cgroup/pids";
    } else {
      return Error("no pids controller mounted");
    }
    std::string path = root + "/" + name;
    std::error_code error;
    fs::create_directory(path, error);
    if (error) return Error("mkdir " + path + ": " + error.message());
    auto group = std::make_unique<PidsGroup>(path);
    std::ofstream max(path + "/pids.max");
    max << maxPids;
    max.flush();
    if (!max) return Error("cannot write " + path + "/pids.max");
    return group;
  }
  explicit PidsGroup(std::string path) : path_(std::move(path)) {}
  ~PidsGroup() { ::rmdir(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A daemon binary built with a sanitizer ("tsan" or "asan"), if this tree
// has one: HOPVANE_TSAN_BINARY / HOPVANE_ASAN_BINARY, else the newest
// build*-tsan/hopvane (build*-asan/hopvane) of the source tree.
std::string SanitizerBinary(const std::string& kind) {
  const std::string variable = kind == "tsan" ? "HOPVANE_TSAN_BINARY" : "HOPVANE_ASAN_BINARY";
  if (const char* named = std::getenv(variable.c_str()); named != nullptr && *named != '\0') return named;
  std::error_code error;
  std::string newest;
  fs::file_time_type newestTime;
  for (const auto& entry : fs::directory_iterator(HOPVANE_SOURCE_DIR, error)) {
    const std::string name = entry.path().filename().string();
    const fs::path binary = entry.path() / "hopvane";
    if (!name.starts_with("build") || !name.ends_with("-" + kind) || ::access(binary.c_str(), X_OK) != 0) continue;
    fs::file_time_type time = fs::last_write_time(binary, error);
    if (!error && (newest.empty() || time > newestTime)) {
      newest = binary.string();
      newestTime = time;
    }
  }
  return newest;
}

// The daemon binary of a row: "plain" (this build's) or a sanitizer build;
// empty when the tree has none.
std::string DaemonBinary(const std::string& kind) { return kind == "plain" ? HOPVANE_BINARY : SanitizerBinary(kind); }

// The number of threads of process `pid` now, 0 when it cannot be read.
size_t ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

bool HasSanitizerReport(const std::string& stderrText) {
  for (const char* marker : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:"}) {
    if (stderrText.find(marker) != std::string::npos) return true;
  }
  return false;
}

class FaultsNetnsTest : public DaemonInTestNet {
 protected:
  void TearDown() override {
    DaemonInTestNet::TearDown();
    if (net_->ok()) {
      (void)net_->Script({"clear"});  // best effort: the network goes down with the fixture anyway
      // Put back an address a test took away; fails harmlessly when present.
      (void)IpIn(net_->Namespace("src"), {"addr", "add", Addr("SRC4_2") + "/24", "dev", "east"});
    }
  }

  // `count` targets from `src` to `dst` named t000, t001, ...
  static std::string Targets(size_t count, const std::string& src, const std::string& dst) {
    std::ostringstream yaml;
    yaml << "targets:\n";
    for (size_t i = 0; i < count; ++i) {
      yaml << "  - src: " << src << "\n    dst: " << dst << "\n    target_node: t" << std::setw(3) << std::setfill('0')
           << i << "\n    operator: op\n";
    }
    return yaml.str();
  }

  std::vector<std::string> InSource(std::vector<std::string> argv) const { return net_->ExecArgv("src", argv); }

  void StopAndExpectCleanExit() {
    ASSERT_TRUE(daemon_->WaitUntilSignalLoopReady()) << daemon_->process().StderrSoFar();
    ASSERT_TRUE(daemon_->Signal(SIGINT).ok());
    SubprocessResult result = daemon_->Wait();
    EXPECT_TRUE(result.ExitedWith(1)) << result.Describe() << "\n" << result.stderrText.substr(0, 4000);
    EXPECT_EQ(CountEntries(daemon_->Entries(), "Server Exit"), 1u);
  }
};

// 200 tasks per cycle against a limit of 40 threads: each cycle gets some
// refusals, logged, and the tasks that did start report; once they end,
// later cycles start tasks again. (A thread per task: per-probe sockets.)
TEST_F(FaultsNetnsTest, ThreadsRefusedByAPidsLimitAreLoggedAndLaterCyclesGoOn) {
  auto group = PidsGroup::Make("hopvane-faults-" + std::to_string(::getpid()), 40);
  if (!group.ok()) GTEST_SKIP() << "no writable pids cgroup: " << group.error().message();
  // Every probe past hop 1 waits out its timeout, so the tasks of a cycle
  // are all alive while the cycle starts them.
  ASSERT_TRUE(net_->Script({"silent-tail", "1"}).ok());
  daemon_->WriteConfig("node_name: n1\ninterval: 3\nmax_hops: 3\nping_count: 2\ntimeout_ms: 300\n" +
                       Targets(200, Addr("SRC4"), Addr("DST4")));
  const std::string enter = "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"";
  std::vector<std::string> argv = {"sh", "-c", enter, group.value()->path()};
  for (const std::string& arg : InSource(daemon_->Argv())) argv.push_back(arg);
  ASSERT_TRUE(daemon_->Start(argv).ok());

  const std::string refused = "Start Mtr from " + Addr("SRC4") + " to " + Addr("DST4") + " error: ";
  // No single cycle can report more than about 40 targets: 100 reports
  // mean later cycles measured again after refusals.
  std::vector<json> reports = daemon_->WaitForReports(100);
  EXPECT_GE(reports.size(), 100u) << daemon_->process().StderrSoFar().substr(0, 4000);
  std::vector<std::string> entries = daemon_->Entries();
  size_t refusals = CountStartingWith(entries, refused);
  size_t started = CountEntries(entries, "Start Mtr from " + Addr("SRC4") + " to " + Addr("DST4"));
  EXPECT_GE(refusals, 2 * 150u) << "two cycles, each mostly refused";
  EXPECT_GE(started, 400u);
  EXPECT_EQ(CountStartingWith(entries, "Start signal handler error"), 0u);
  for (const std::string& entry : entries) {
    if (StartsWith(entry, refused)) {
      std::cout << "refusal: " << entry << "\n";
      break;
    }
  }
  for (const json& report : reports) EXPECT_EQ(HopHostsOf(report).front(), Addr("HOP1_4")) << report.dump();
  StopAndExpectCleanExit();
}

// The same limit with the shared sockets, where a run is no thread: every
// cycle starts and reports all 200 targets.
TEST_F(FaultsNetnsTest, APidsLimitThatRefusesPerProbeRunsLeavesSharedRunsAlone) {
  auto group = PidsGroup::Make("hopvane-faults-" + std::to_string(::getpid()), 40);
  if (!group.ok()) GTEST_SKIP() << "no writable pids cgroup: " << group.error().message();
  ASSERT_TRUE(net_->Script({"silent-tail", "1"}).ok());
  const size_t kTargets = 200;
  daemon_->WriteConfig("node_name: n1\ninterval: 3\nmax_hops: 3\nping_count: 2\ntimeout_ms: 300\n" +
                       ProbeSocketsLine(ProbeEngine::kShared) + Targets(kTargets, Addr("SRC4"), Addr("DST4")));
  const std::string enter = "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"";
  std::vector<std::string> argv = {"sh", "-c", enter, group.value()->path()};
  for (const std::string& arg : InSource(daemon_->Argv())) argv.push_back(arg);
  ASSERT_TRUE(daemon_->Start(argv).ok());

  std::vector<json> reports = daemon_->WaitForReports(2 * kTargets);
  ASSERT_GE(reports.size(), 2 * kTargets) << daemon_->process().StderrSoFar().substr(0, 4000);
  std::vector<std::string> entries = daemon_->Entries();
  EXPECT_EQ(CountStartingWith(entries, "Start Mtr from " + Addr("SRC4") + " to " + Addr("DST4") + " error"), 0u);
  std::map<std::string, size_t> perTarget;
  for (size_t i = 0; i < 2 * kTargets; ++i) {
    ++perTarget[reports[i]["TargetNode"]];
    EXPECT_EQ(HopHostsOf(reports[i]), (std::vector<std::string>{Addr("HOP1_4"), "???"})) << reports[i].dump();
  }
  EXPECT_EQ(perTarget.size(), kTargets);
  for (const auto& [target, count] : perTarget) EXPECT_EQ(count, 2u) << target;
  StopAndExpectCleanExit();
}

struct StormCase {
  std::string name;
  std::string binary;     // "plain", "tsan" or "asan"
  bool switchingEngines;  // each SIGHUP follows a file with the other probe engine
};
void PrintTo(const StormCase& c, std::ostream* out) { *out << c.name; }

class FaultsSighupStormTest : public FaultsNetnsTest, public ::testing::WithParamInterface<StormCase> {};

// SIGHUP every 20 ms for 3 s while 100 targets are measured every second:
// the signal loop never stalls, and every task started writes exactly one
// whole line, also when the reloads switch the probe engine back and forth
// and each cycle takes whichever the last reload left. Run also with the
// sanitizer builds of the daemon when the tree has them, which must stay
// silent.
TEST_P(FaultsSighupStormTest, NoDeadlockNoLineLostOrDoubled) {
  const StormCase& c = GetParam();
  std::string binary = DaemonBinary(c.binary);
  if (binary.empty()) GTEST_SKIP() << "no " << c.binary << " build of the daemon here";
  std::cout << "daemon: " << binary << "\n";
  const size_t kTargets = 100;
  const std::string settings = "node_name: n1\ninterval: 1\nmax_hops: 5\nping_count: 2\ntimeout_ms: 500\n";
  daemon_->WriteConfig(settings + Targets(kTargets, Addr("SRC4"), Addr("DST4")));
  std::vector<std::string> argv = daemon_->Argv();
  argv[0] = binary;
  ASSERT_TRUE(daemon_->Start(InSource(argv)).ok());
  ASSERT_TRUE(daemon_->WaitUntilSignalLoopReady());
  ASSERT_GE(daemon_->WaitForReports(kTargets).size(), kTargets) << daemon_->process().StderrSoFar().substr(0, 4000);

  bool shared = false;
  for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
    if (c.switchingEngines) {
      shared = !shared;
      daemon_->WriteConfig(settings + ProbeSocketsLine(shared ? ProbeEngine::kShared : ProbeEngine::kPerProbe) +
                           Targets(kTargets, Addr("SRC4"), Addr("DST4")));
    }
    ASSERT_TRUE(daemon_->Signal(SIGHUP).ok());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(daemon_->WaitUntilNoSignalPending());

  // No more tasks from here on: a reload that began after this write
  // empties the list, and the cycle after it starts nothing.
  daemon_->WriteConfig(settings);
  const size_t reloadsBefore = CountEntries(daemon_->Entries(), "Reloading");
  ASSERT_TRUE(daemon_->Signal(SIGHUP).ok());
  if (!daemon_->WaitForEntry("Reload Finish", reloadsBefore + 1, 10s)) {
    ASSERT_TRUE(daemon_->Signal(SIGHUP).ok());  // the first one met a full slot
    ASSERT_TRUE(daemon_->WaitForEntry("Reload Finish", reloadsBefore + 1));
  }
  std::this_thread::sleep_for(2500ms);

  std::vector<std::string> entries = daemon_->Entries();
  const size_t started = CountEntries(entries, "Start Mtr from " + Addr("SRC4") + " to " + Addr("DST4"));
  EXPECT_EQ(CountStartingWith(entries, "Start Mtr from " + Addr("SRC4") + " to " + Addr("DST4") + " error"), 0u);
  // On a loaded machine a run may outlast the interval; the next cycle then
  // skips that target instead of starting it twice.
  const size_t skipped =
      CountEntries(entries, "Previous Mtr still running, skip Mtr from " + Addr("SRC4") + " to " + Addr("DST4"));
  ASSERT_EQ((started + skipped) % kTargets, 0u) << "a cycle left out part of its targets";
  const size_t cycles = (started + skipped) / kTargets;
  EXPECT_GE(cycles, 4u);
  EXPECT_GE(CountEntries(entries, "Reload Finish"), 20u);
  EXPECT_EQ(CountEntries(entries, "Reloading"), CountEntries(entries, "Reload Finish"));

  std::vector<json> reports = daemon_->WaitForReports(started);
  EXPECT_EQ(reports.size(), started);
  std::map<std::string, size_t> perTarget;
  std::set<std::string> lines;
  for (const json& report : reports) {
    ++perTarget[report["TargetNode"]];
    EXPECT_TRUE(lines.insert(report.dump()).second) << "doubled: " << report.dump();
  }
  EXPECT_EQ(perTarget.size(), kTargets);
  for (const auto& [target, count] : perTarget) {
    EXPECT_LE(count, cycles) << target;
    EXPECT_GE(count + skipped, cycles) << target;
  }

  StopAndExpectCleanExit();
  EXPECT_FALSE(HasSanitizerReport(daemon_->process().StderrSoFar()))
      << daemon_->process().StderrSoFar().substr(0, 8000);
}

INSTANTIATE_TEST_SUITE_P(Daemon, FaultsSighupStormTest,
                         ::testing::Values(StormCase{"plain", "plain", false}, StormCase{"tsan", "tsan", false},
                                           StormCase{"asan", "asan", false},
                                           StormCase{"plain_SwitchingEngines", "plain", true},
                                           StormCase{"tsan_SwitchingEngines", "tsan", true},
                                           StormCase{"asan_SwitchingEngines", "asan", true}),
                         [](const ::testing::TestParamInfo<StormCase>& info) { return info.param.name; });

struct EngineSwitchCase {
  std::string name;
  std::string binary;  // "plain" or "tsan"
  ProbeEngine from;
  ProbeEngine to;
};
void PrintTo(const EngineSwitchCase& c, std::ostream* out) { *out << c.name; }

class FaultsEngineSwitchTest : public FaultsNetnsTest, public ::testing::WithParamInterface<EngineSwitchCase> {
 protected:
  static constexpr size_t kTargets = 16;

  // Half the targets IPv4 from SRC4, half IPv6 from the default source.
  std::string MixedTargets() const {
    std::ostringstream yaml;
    yaml << "targets:\n";
    for (size_t i = 0; i < kTargets; ++i) {
      if (i % 2 == 0) {
        yaml << "  - {src: " << Addr("SRC4") << ", dst: " << Addr("DST4");
      } else {
        yaml << "  - {dst: " << Addr("DST6");
      }
      yaml << ", target_node: t" << std::setw(2) << std::setfill('0') << i << "}\n";
    }
    return yaml.str();
  }

  size_t Started() { return CountStartingWith(daemon_->Entries(), "Start Mtr from "); }

  // Waits until the `cycle`th cycle (from 1) has started all its runs and
  // they are under way, then tells from the daemon's threads which engine
  // carries them: a thread per run, or none.
  void ExpectCycleOn(size_t cycle, ProbeEngine engine) {
    ASSERT_TRUE(daemon_->WaitForEntries([&](const std::vector<std::string>&) { return Started() >= cycle * kTargets; }))
        << daemon_->process().StderrSoFar().substr(0, 4000);
    std::this_thread::sleep_for(300ms);
    const size_t threads = ThreadsOf(daemon_->pid());
    std::cout << "cycle " << cycle << " on " << ProbeEngineName(engine) << ": " << threads << " threads\n";
    if (engine == ProbeEngine::kPerProbe) {
      EXPECT_GE(threads, kTargets) << "cycle " << cycle;
    } else {
      EXPECT_LT(threads, kTargets) << "cycle " << cycle;
    }
  }
};

// A reload that switches the probe engine while the first cycle's runs are
// in flight: they finish on the engine they started on, the cycles after
// the reload run on the other, and every run started writes exactly one
// line with the right hops. The second hop is made silent, so that each
// run waits out its timeout there in both rounds and lasts over a second.
TEST_P(FaultsEngineSwitchTest, ReloadMidCycleLosesOrDoublesNoLine) {
  const EngineSwitchCase& c = GetParam();
  const std::string binary = DaemonBinary(c.binary);
  if (binary.empty()) GTEST_SKIP() << "no " << c.binary << " build of the daemon here";
  std::cout << "daemon: " << binary << "\n";
  ASSERT_TRUE(net_->Script({"silent-hop", "2"}).ok());
  const std::string settings = "node_name: n1\ninterval: 2\nmax_hops: 6\nping_count: 2\ntimeout_ms: 600\n";
  daemon_->WriteConfig(settings + ProbeSocketsLine(c.from) + MixedTargets());
  std::vector<std::string> argv = daemon_->Argv();
  argv[0] = binary;
  ASSERT_TRUE(daemon_->Start(InSource(argv)).ok());
  ASSERT_TRUE(daemon_->WaitUntilSignalLoopReady()) << daemon_->process().StderrSoFar().substr(0, 4000);

  ASSERT_NO_FATAL_FAILURE(ExpectCycleOn(1, c.from));
  // Named explicitly: a file without the key would switch to per-probe too.
  daemon_->WriteConfig(settings + "probe_sockets: " + (c.to == ProbeEngine::kShared ? "shared" : "per-probe") + "\n" +
                       MixedTargets());
  ASSERT_TRUE(daemon_->Signal(SIGHUP).ok());
  ASSERT_TRUE(daemon_->WaitForEntry("Reload Finish"));
  EXPECT_LT(daemon_->Reports().size(), kTargets) << "the first cycle was over before the switch";
  EXPECT_TRUE(EntriesBetween(daemon_->Entries(), "Reloading", "Reload Finish").empty());
  ASSERT_NO_FATAL_FAILURE(ExpectCycleOn(2, c.to));
  ASSERT_NO_FATAL_FAILURE(ExpectCycleOn(3, c.to));

  // No more runs from here on: the cycle after this reload starts nothing.
  daemon_->WriteConfig(settings);
  ASSERT_TRUE(daemon_->Signal(SIGHUP).ok());
  ASSERT_TRUE(daemon_->WaitForEntry("Reload Finish", 2));
  std::this_thread::sleep_for(2500ms);

  std::vector<std::string> entries = daemon_->Entries();
  const size_t started = Started();
  EXPECT_EQ(CountStartingWith(entries, "Start Mtr from " + Addr("SRC4") + " to " + Addr("DST4") + " error"), 0u);
  EXPECT_EQ(CountStartingWith(entries, "Start Mtr from :: to " + Addr("DST6") + " error"), 0u);
  ASSERT_EQ(started % kTargets, 0u) << "a cycle started only part of its targets";
  const size_t cycles = started / kTargets;
  EXPECT_GE(cycles, 3u);

  std::vector<json> reports = daemon_->WaitForReports(started);
  ASSERT_EQ(reports.size(), started);
  std::map<std::string, size_t> perTarget;
  std::set<std::string> lines;
  const std::vector<std::string> silentSecond4 = {Addr("HOP1_4"), "???", Addr("HOP3_4"), Addr("DST4")};
  const std::vector<std::string> silentSecond6 = {Addr("HOP1_6"), "???", Addr("HOP3_6"), Addr("DST6")};
  for (const json& report : reports) {
    ++perTarget[report["TargetNode"]];
    EXPECT_TRUE(lines.insert(report.dump()).second) << "doubled: " << report.dump();
    const bool v4 = report["DestAddress"] == Addr("DST4");
    EXPECT_EQ(report["SrcAddress"], v4 ? Addr("SRC4") : "::") << report.dump();
    EXPECT_EQ(HopHostsOf(report), v4 ? silentSecond4 : silentSecond6) << report.dump();
  }
  EXPECT_EQ(perTarget.size(), kTargets);
  for (const auto& [target, count] : perTarget) EXPECT_EQ(count, cycles) << target;

  StopAndExpectCleanExit();
  EXPECT_FALSE(HasSanitizerReport(daemon_->process().StderrSoFar()))
      << daemon_->process().StderrSoFar().substr(0, 8000);
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, FaultsEngineSwitchTest,
    ::testing::Values(EngineSwitchCase{"PerProbeToShared", "plain", ProbeEngine::kPerProbe, ProbeEngine::kShared},
                      EngineSwitchCase{"SharedToPerProbe", "plain", ProbeEngine::kShared, ProbeEngine::kPerProbe},
                      EngineSwitchCase{"PerProbeToShared_tsan", "tsan", ProbeEngine::kPerProbe, ProbeEngine::kShared},
                      EngineSwitchCase{"SharedToPerProbe_tsan", "tsan", ProbeEngine::kShared, ProbeEngine::kPerProbe}),
    [](const ::testing::TestParamInfo<EngineSwitchCase>& info) { return info.param.name; });

// A fault met by a measurement, with the probe engine of the parameter.
class FaultsMeasuringTest : public FaultsNetnsTest, public ::testing::WithParamInterface<ProbeEngine> {};

INSTANTIATE_TEST_SUITE_P(Engines, FaultsMeasuringTest, ::testing::Values(ProbeEngine::kPerProbe, ProbeEngine::kShared),
                         [](const ::testing::TestParamInfo<ProbeEngine>& info) { return ProbeEngineName(info.param); });

// The source address of one target disappears from the host while the daemon
// runs. It still counts as local (the set is taken at start), so the target is
// measured, but no probe can be sent from it: every hop is unanswered. The
// other target is not touched.
TEST_P(FaultsMeasuringTest, SourceAddressRemovedGivesUnansweredReportsForItsTargetOnly) {
  const int kMaxHops = 6;
  daemon_->WriteConfig("node_name: n1\ninterval: 1\nmax_hops: " + std::to_string(kMaxHops) +
                       "\nping_count: 2\ntimeout_ms: 300\n" + ProbeSocketsLine(GetParam()) +
                       "targets:\n"
                       "  - src: " +
                       Addr("SRC4_2") + "\n    dst: " + Addr("DST4") +
                       "\n    target_node: gone\n"
                       "  - src: " +
                       Addr("SRC4") + "\n    dst: " + Addr("DST4") + "\n    target_node: kept\n");
  ASSERT_TRUE(daemon_->Start(InSource(daemon_->Argv())).ok());
  std::vector<json> before = daemon_->WaitForReports(2);
  ASSERT_GE(before.size(), 2u) << daemon_->process().StderrSoFar();
  for (const json& report : before) EXPECT_EQ(HopHostsOf(report), RealHops(4)) << report.dump();

  ASSERT_TRUE(IpIn(net_->Namespace("src"), {"addr", "del", Addr("SRC4_2") + "/24", "dev", "east"}));
  // Reports of tasks that began strictly after the removal.
  const std::time_t after = std::time(nullptr) + 1;
  std::map<std::string, std::vector<json>> later;
  auto deadline = std::chrono::steady_clock::now() + DaemonUnderTest::kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    later.clear();
    for (const json& report : daemon_->Reports()) {
      if (ParseResultTimestamp(report["Timestamp"]) > after) later[report["TargetNode"]].push_back(report);
    }
    if (later["gone"].size() >= 2 && later["kept"].size() >= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(later["gone"].size(), 2u);
  ASSERT_GE(later["kept"].size(), 2u);
  for (const json& report : later["gone"]) {
    // The run probes TTL 1 up to one below max_hops, as for any destination
    // that never answers.
    EXPECT_EQ(HopHostsOf(report), std::vector<std::string>(kMaxHops - 1, "???")) << report.dump();
  }
  for (const json& report : later["kept"]) EXPECT_EQ(HopHostsOf(report), RealHops(4)) << report.dump();
  StopAndExpectCleanExit();
}

// The result file's directory is removed before a SIGHUP: the reopen fails
// with the open error, and lines keep going to the file already open (seen
// here through a second link to it). Once the directory is back, the next
// reload resumes at the configured path.
TEST_F(FaultsNetnsTest, ResultDirectoryRemovedBeforeAReloadKeepsTheOldFile) {
  const std::string outDir = dir_->path() + "/out";
  const std::string resultPath = outDir + "/result.log";
  const std::string keptLink = dir_->path() + "/kept.log";
  fs::create_directory(outDir);
  daemon_->WriteConfig("node_name: n1\ninterval: 1\nmax_hops: 5\nping_count: 2\ntimeout_ms: 300\n" +
                       Targets(3, Addr("SRC4"), Addr("DST4")));
  ASSERT_TRUE(daemon_->Start(InSource(daemon_->Argv({"-l", resultPath}))).ok());
  ASSERT_TRUE(daemon_->WaitUntilSignalLoopReady());
  ASSERT_TRUE(daemon_->WaitForEntries(
      [&](const std::vector<std::string>&) { return daemon_->Reports(resultPath).size() >= 3; }));

  ASSERT_EQ(::link(resultPath.c_str(), keptLink.c_str()), 0);
  fs::remove_all(outDir);
  ASSERT_TRUE(daemon_->Signal(SIGHUP).ok());
  ASSERT_TRUE(daemon_->WaitForEntry("Reload Finish"));
  std::vector<std::string> reload = EntriesBetween(daemon_->Entries(), "Reloading", "Reload Finish");
  ASSERT_EQ(reload.size(), 1u) << ::testing::PrintToString(reload);
  EXPECT_EQ(reload[0], "Reopen output error: open " + resultPath + ": no such file or directory");

  const size_t atReload = daemon_->Reports(keptLink).size();
  ASSERT_TRUE(daemon_->WaitForEntries([&](const std::vector<std::string>&) {
    return daemon_->Reports(keptLink).size() >= atReload + 6;
  })) << "lines stopped after the failed reopen";
  EXPECT_FALSE(fs::exists(outDir));

  fs::create_directory(outDir);
  ASSERT_TRUE(daemon_->Signal(SIGHUP).ok());
  ASSERT_TRUE(daemon_->WaitForEntry("Reload Finish", 2));
  EXPECT_TRUE(EntriesBetween(daemon_->Entries(), "Reloading", "Reload Finish", 1).empty());
  ASSERT_TRUE(daemon_->WaitForEntries(
      [&](const std::vector<std::string>&) { return daemon_->Reports(resultPath).size() >= 3; }));
  StopAndExpectCleanExit();
  for (const std::string& path : {keptLink, resultPath}) {
    std::set<std::string> lines;
    for (const json& report : daemon_->Reports(path)) EXPECT_TRUE(lines.insert(report.dump()).second) << path;
  }
}

}  // namespace
