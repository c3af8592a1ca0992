// labels: netns
// The daemon started with the soft open-file limit that service managers
// and login shells hand out (1024) below a generous hard limit, measuring
// thousands of targets at once with the default probe engine, which holds
// a socket for each run in flight. Router 1 answers, everything past it is
// silent: every run keeps its socket open for the silent hops' timeouts, so
// the runs overlap and well over a thousand sockets are open together. Hop 1
// answers every probe; a run that could not open its socket would show it
// as "???".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_in_testnet.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kTargets = 2000;
constexpr rlim_t kServiceSoftLimit = 1024;

class DaemonFileLimitTest : public DaemonInTestNet {
 protected:
  void TearDown() override {
    DaemonInTestNet::TearDown();
    if (net_->ok()) (void)net_->Script({"clear"});  // best effort: the network goes with the suite anyway
  }
};

TEST_F(DaemonFileLimitTest, ThousandsOfPerProbeRunsUnderASoftLimitOf1024LoseNothing) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // A socket per run and a few of the daemon's own.
  if (limit.rlim_max < kTargets + 100) {
    GTEST_SKIP() << "the hard open-file limit " << limit.rlim_max << " leaves no room for " << kTargets << " runs";
  }
  ASSERT_TRUE(net_->Script({"silent-tail", "1"}).ok());
  // TTL 1 answers at once, TTL 2 to 5 wait a second each.
  std::string config = "interval: 3600\nmax_hops: 6\nping_count: 1\ntimeout_ms: 1000\n" +
                       ProbeSocketsLine(ProbeEngine::kPerProbe) + "targets:\n";
  for (size_t i = 0; i < kTargets; ++i) {
    config += "  - {src: " + Addr("SRC4") + ", dst: " + Addr("DST4") + ", target_node: t" + std::to_string(i) + "}\n";
  }
  daemon_->WriteConfig(config);
  std::vector<std::string> argv = {
      "prlimit", "--nofile=" + std::to_string(kServiceSoftLimit) + ":" + std::to_string(limit.rlim_max)};
  for (const std::string& arg : daemon_->Argv()) argv.push_back(arg);
  ASSERT_TRUE(daemon_->Start(net_->ExecArgv("src", argv)).ok());

  // Every run logs its start: the diagnostic log is read all along, or its
  // pipe would fill and hold the daemon up.
  const auto deadline = std::chrono::steady_clock::now() + 3min;
  while (std::chrono::steady_clock::now() < deadline) {
    (void)daemon_->process().StderrSoFar();
    const std::string results = ReadTextFile(daemon_->ResultPath());
    if (static_cast<size_t>(std::count(results.begin(), results.end(), '\n')) >= kTargets) break;
    std::this_thread::sleep_for(100ms);
  }
  std::vector<json> reports = daemon_->Reports();
  ASSERT_EQ(reports.size(), kTargets) << daemon_->process().StderrSoFar().substr(0, 4000);
  std::map<std::string, size_t> firstHops;
  for (const json& report : reports) {
    const json& first = report["Hops"].at(0);
    ++firstHops[first["Host"].get<std::string>() + " loss " + std::to_string(first["Loss"].get<double>())];
  }
  EXPECT_EQ(firstHops, (std::map<std::string, size_t>{{Addr("HOP1_4") + " loss " + std::to_string(0.0), kTargets}}));
  for (const std::string& entry : daemon_->Entries()) {
    EXPECT_FALSE(entry.starts_with("Raise open file limit error")) << entry;
  }

  ASSERT_TRUE(daemon_->WaitUntilSignalLoopReady());
  ASSERT_TRUE(daemon_->Signal(SIGINT).ok());
  SubprocessResult stopped = daemon_->Wait();
  EXPECT_TRUE(stopped.ExitedWith(1)) << stopped.Describe();
}

// A filter that refuses to raise any resource limit, as the unit's
// SystemCallFilter=~@resources would refuse setrlimit, put on the process
// before it runs argv[1:]. Only reading limits (prlimit64 without a new
// limit) is let through. x86_64 system call numbers.
constexpr char kRefuseLimitChanges[] = R"(import ctypes, os, sys
class Insn(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte), ("k", ctypes.c_uint)]
class Prog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Insn))]
LD, JEQ, RET = 0x20, 0x15, 0x06
ALLOW, DENY_EPERM = 0x7FFF0000, 0x00050001
code = [(LD, 0, 0, 0),            # the system call number
        (JEQ, 6, 0, 160),         # setrlimit
        (JEQ, 0, 4, 302),         # prlimit64, else allowed
        (LD, 0, 0, 32),           # its new limit: refused unless NULL
        (JEQ, 0, 3, 0),
        (LD, 0, 0, 36),
        (JEQ, 0, 1, 0),
        (RET, 0, 0, ALLOW),
        (RET, 0, 0, DENY_EPERM)]
insns = (Insn * len(code))(*[Insn(*i) for i in code])
libc = ctypes.CDLL(None, use_errno=True)
if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(Prog(len(code), insns)), 0, 0) != 0:
    sys.exit("seccomp: " + os.strerror(ctypes.get_errno()))
os.execvp(sys.argv[1], sys.argv[1:])
)";

// A raise that the system refuses is logged, with the limit the probes
// keep, and the daemon goes on measuring.
TEST_F(DaemonFileLimitTest, ARefusedRaiseIsLoggedAndTheDaemonGoesOn) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the filter is written for x86_64";
#endif
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= kServiceSoftLimit) GTEST_SKIP() << "the hard open-file limit is no more than the soft one";
  daemon_->WriteConfig(CheapCycles(3600) + "targets:\n  - {dst: " + Addr("DST4") + "}\n");
  // AddressSanitizer sets the core limit as it starts, which the filter
  // refuses: it keeps its hands off that limit here.
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> argv = {
      "env",
      std::string("ASAN_OPTIONS=") + (asan_options ? std::string(asan_options) + ":" : "") + "disable_coredump=0",
      "prlimit",
      "--nofile=" + std::to_string(kServiceSoftLimit) + ":" + std::to_string(limit.rlim_max),
      "python3",
      "-c",
      kRefuseLimitChanges};
  for (const std::string& arg : daemon_->Argv()) argv.push_back(arg);
  ASSERT_TRUE(daemon_->Start(net_->ExecArgv("src", argv)).ok());

  std::vector<json> reports = daemon_->WaitForReports(1);
  ASSERT_EQ(reports.size(), 1u) << daemon_->process().StderrSoFar();
  EXPECT_EQ(HopHostsOf(reports[0]), RealHops(4));
  std::vector<std::string> entries = daemon_->Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0], "Raise open file limit error: operation not permitted, it stays at 1024");

  ASSERT_TRUE(daemon_->WaitUntilSignalLoopReady());
  ASSERT_TRUE(daemon_->Signal(SIGINT).ok());
  EXPECT_TRUE(daemon_->Wait().ExitedWith(1));
}

}  // namespace
