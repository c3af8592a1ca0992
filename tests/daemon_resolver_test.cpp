// labels: netns
// The real daemon while its first target synchronisation waits on a name
// lookup that never gets an answer: the daemon runs in network and mount
// namespaces of its own, where /etc/resolv.conf names a server whose queries
// go out of one end of a veth pair, addressed to a link-layer address that
// the other end drops as not its own. libcurl resolves on threads
// of its own that can outlive the request; none of the daemon's threads but
// the main one may then take SIGHUP or SIGINT, while on the main thread they
// keep their default effect until the signal loop takes them over.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_under_test.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kControlSignals = (uint64_t{1} << (SIGHUP - 1)) | (uint64_t{1} << (SIGINT - 1));

// The daemon's argv run in fresh network and mount namespaces: a veth pair
// carries the route to the silent name server (a fixed neighbour entry, so
// not even address resolution fails), and the given resolv.conf is bound
// over /etc/resolv.conf. Every step execs in place, so the process id is the
// daemon's own.
std::vector<std::string> InSilentDnsNamespaces(const std::string& resolvConf, const std::vector<std::string>& argv) {
  std::vector<std::string> wrapped = {
      "unshare",
      "--net",
      "--mount",
      "--propagation",
      "private",
      "sh",
      "-ec",
      "ip link set lo up; ip link add dns0 type veth peer name dns1; ip addr add 10.53.0.2/24 dev dns0; "
      "ip link set dns1 up; ip link set dns0 up; "
      "ip neigh add 10.53.0.1 lladdr 02:00:00:00:00:35 dev dns0 nud permanent; "
      "mount --bind \"$0\" /etc/resolv.conf; exec \"$@\"",
      resolvConf};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Whether the process has a UDP socket connected to port 53, i.e. a lookup
// is waiting for its answer.
bool LookupInFlight(pid_t pid) {
  for (const char* table : {"udp", "udp6"}) {
    std::istringstream lines(ReadTextFile("/proc/" + std::to_string(pid) + "/net/" + table));
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote;
      fields >> slot >> local >> remote;
      if (remote.ends_with(":0035")) return true;
    }
  }
  return false;
}

// SigBlk of every thread of the process, by thread id.
std::map<pid_t, uint64_t> BlockedSignalsByThread(pid_t pid) {
  std::map<pid_t, uint64_t> masks;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::istringstream lines(ReadTextFile(task.path().string() + "/status"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("SigBlk:")) {
        masks[std::stoi(task.path().filename().string())] = std::stoull(line.substr(7), nullptr, 16);
      }
    }
  }
  return masks;
}

TEST(DaemonResolverTest, ThreadsLeftByTheFirstSyncNeverTakeTheControlSignals) {
  if (::geteuid() != 0) GTEST_SKIP() << "namespaces and a bind mount need root";
  auto dir = TempDir::Make();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  const std::string resolvConf = dir.value()->path() + "/resolv.conf";
  std::ofstream(resolvConf) << "nameserver 10.53.0.1\noptions timeout:30 attempts:1\n";

  DaemonUnderTest daemon(dir.value()->path());
  daemon.WriteConfig(
      "node_name: n1\ninterval: 3600\napi:\n  server_addr: http://targets.hopvane.test:8080/\n"
      "  api_key: k1\n");
  ASSERT_TRUE(daemon.Start(InSilentDnsNamespaces(resolvConf, daemon.Argv())).ok());
  ASSERT_TRUE(daemon.WaitForEntry("Start Target Syncer")) << daemon.process().StderrSoFar();

  const auto deadline = std::chrono::steady_clock::now() + DaemonUnderTest::kPatience;
  while (!LookupInFlight(daemon.pid()) && !daemon.process().Ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(LookupInFlight(daemon.pid())) << daemon.process().StderrSoFar();

  std::map<pid_t, uint64_t> masks = BlockedSignalsByThread(daemon.pid());
  ASSERT_TRUE(masks.contains(daemon.pid()));
  EXPECT_EQ(masks[daemon.pid()] & kControlSignals, 0u) << "the main thread blocks them before the signal loop";
  // Besides the main thread at least the resolver thread, which holds the
  // lookup's socket.
  EXPECT_GE(masks.size(), 2u);
  for (const auto& [thread, blocked] : masks) {
    if (thread == daemon.pid()) continue;
    EXPECT_EQ(blocked & kControlSignals, kControlSignals) << "thread " << thread << " SigBlk " << std::hex << blocked;
  }

  // Still waiting for the lookup, the daemon ends by SIGINT's default action.
  ASSERT_TRUE(daemon.Signal(SIGINT).ok());
  SubprocessResult result = daemon.Wait();
  EXPECT_EQ(result.termSignal, SIGINT) << result.Describe();
  EXPECT_EQ(CountEntries(daemon.Entries(), "Server Exit"), 0u);
}

}  // namespace
