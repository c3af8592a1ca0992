// labels: netns
// The daemon with no capability at all: as user nobody, group nogroup, with
// an empty bounding set, no inheritable capabilities and no_new_privs, on
// the test network's source host, whose net.ipv4.ping_group_range lets
// nogroup open ICMP echo sockets. It says that raw sockets are not
// permitted and measures with datagram probes: icmp, tcp and udp targets,
// IPv4 and IPv6, name the same hops as the shared raw engine run as root;
// a router that refuses a port is the last hop; a silent hop is "???"; an
// open port is reached and left without a connection.
// With the range excluding nogroup, icmp targets are skipped with the
// reason and tcp and udp targets are still measured.
#include <grp.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "support/daemon_in_testnet.h"
#include "support/subprocess.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kNoCapabilities = "0000000000000000";
constexpr const char* kNogroupOnly = "65534 65534";
constexpr const char* kNobodyExcluded = "1 0";

// What one daemon wrote before it was stopped.
struct Measured {
  std::map<std::string, json> byNode;  // the last report of each target node
  std::vector<std::string> entries;
};

class DaemonDatagramTest : public DaemonInTestNet {
 protected:
  static void SetUpTestSuite() {
    DaemonInTestNet::SetUpTestSuite();
    if (net_->ok()) SetPingGroupRange(kNogroupOnly);
  }
  static void TearDownTestSuite() {
    if (net_->ok()) SetPingGroupRange(kNobodyExcluded);
    DaemonInTestNet::TearDownTestSuite();
  }
  void SetUp() override {
    DaemonInTestNet::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(getpwnam("nobody"), nullptr);
    ASSERT_NE(getgrnam("nogroup"), nullptr);
    ASSERT_EQ(::chmod(dir_->path().c_str(), 0755), 0);
    resultDir_ = dir_->path() + "/log";
    fs::create_directory(resultDir_);
    ASSERT_EQ(::chown(resultDir_.c_str(), getpwnam("nobody")->pw_uid, getgrnam("nogroup")->gr_gid), 0);
  }
  void TearDown() override {
    DaemonInTestNet::TearDown();
    if (net_->ok()) (void)net_->Script({"clear"});
  }

  static void SetPingGroupRange(const std::string& range) {
    SubprocessOptions sysctl;
    sysctl.argv = net_->ExecArgv("src", {"sysctl", "-qw", "net.ipv4.ping_group_range=" + range});
    auto done = RunSubprocess(sysctl);
    ASSERT_TRUE(done.ok()) << done.error().message();
    ASSERT_TRUE(done.value().ExitedWith(0)) << done.value().stderrText;
  }

  // Runs a daemon with `settings` and `targets` until `done` holds for the
  // last report of every target node (or the patience runs out), then
  // stops it. `unprivileged`: as nobody with no capability at all;
  // otherwise as root.
  Measured Measure(const std::string& settings, const std::string& targets, bool unprivileged,
                   const std::function<bool(const std::map<std::string, json>&)>& done) {
    DaemonUnderTest daemon(dir_->path());
    daemon.WriteConfig(settings + "targets:\n" + targets);
    const std::string resultPath = resultDir_ + "/result.log";
    fs::remove(resultPath);
    std::vector<std::string> argv;
    if (unprivileged) {
      argv = {"setpriv",         "--reuid=nobody",      "--regid=nogroup", "--clear-groups",
              "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs"};
    }
    const std::vector<std::string> daemonArgv = daemon.Argv({"-l", resultPath});
    argv.insert(argv.end(), daemonArgv.begin(), daemonArgv.end());
    Measured measured;
    EXPECT_TRUE(daemon.Start(net_->ExecArgv("src", argv)).ok());
    if (!daemon.WaitForEntry("Start Server")) {
      ADD_FAILURE() << daemon.process().StderrSoFar();
      return measured;
    }
    EXPECT_TRUE(daemon.WaitUntilSignalLoopReady());
    if (unprivileged) {
      std::istringstream lines(ReadTextFile("/proc/" + std::to_string(daemon.pid()) + "/status"));
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("CapEff:")) {
          EXPECT_NE(line.find(kNoCapabilities), std::string::npos) << line;
        }
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + DaemonUnderTest::kPatience;
    for (;;) {
      measured.byNode.clear();
      for (const json& report : daemon.Reports(resultPath)) measured.byNode[report.value("TargetNode", "")] = report;
      if (done(measured.byNode) || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(daemon.Signal(SIGINT).ok());
    SubprocessResult result = daemon.Wait();
    EXPECT_TRUE(result.ExitedWith(1)) << result.Describe() << result.stderrText;
    measured.entries = daemon.Entries();
    return measured;
  }

  static std::function<bool(const std::map<std::string, json>&)> ReportsOf(std::vector<std::string> nodes) {
    return [nodes](const std::map<std::string, json>& byNode) {
      return std::all_of(nodes.begin(), nodes.end(), [&](const std::string& node) { return byNode.count(node) > 0; });
    };
  }

  // One target of each protocol to each destination, named by both.
  static std::string EveryProtocolToBothFamilies() {
    std::string targets;
    for (const char* family : {"4", "6"}) {
      const std::string dst = Addr(std::string("DST") + family);
      targets += "  - {dst: \"" + dst + "\", target_node: icmp" + family + "}\n";
      targets += "  - {dst: \"" + dst + "\", target_node: tcp" + family + ", protocol: tcp}\n";
      targets += "  - {dst: \"" + dst + "\", target_node: udp" + family + ", protocol: udp}\n";
    }
    return targets;
  }
  static std::vector<std::string> EveryNode() { return {"icmp4", "tcp4", "udp4", "icmp6", "tcp6", "udp6"}; }

  // A listener on TCP 443 at every address of the destination host;
  // invalid when it cannot be opened.
  static UniqueFd ListenOnDestination() {
    UniqueFd listener;
    const Status opened = net_->InNamespace("dst", [&] {
      listener = UniqueFd(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      const int off = 0;
      setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      any.sin6_port = htons(443);
      if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
          ::listen(listener.get(), 64) != 0) {
        listener.reset();
      }
    });
    EXPECT_TRUE(opened.ok()) << opened.message();
    return listener;
  }
  static std::string TcpTargetsOfPort443() {
    std::string targets;
    for (const char* family : {"4", "6"}) {
      targets += "  - {dst: \"" + Addr(std::string("DST") + family) + "\", target_node: tcp" + family +
                 ", protocol: tcp, port: 443}\n";
    }
    return targets;
  }

  std::string resultDir_;
};

TEST_F(DaemonDatagramTest, WithoutAnyCapabilityEveryProtocolNamesTheHopsOfTheSharedEngine) {
  const Measured datagram =
      Measure(CheapCycles(3600), EveryProtocolToBothFamilies(), /*unprivileged=*/true, ReportsOf(EveryNode()));
  EXPECT_EQ(CountEntries(datagram.entries, "Probe sockets: raw sockets not permitted, using datagram probes"), 1u);
  const Measured shared = Measure(CheapCycles(3600) + ProbeSocketsLine(ProbeEngine::kShared),
                                  EveryProtocolToBothFamilies(), /*unprivileged=*/false, ReportsOf(EveryNode()));
  for (const std::string& node : EveryNode()) {
    SCOPED_TRACE(node);
    ASSERT_EQ(datagram.byNode.count(node), 1u);
    ASSERT_EQ(shared.byNode.count(node), 1u);
    const json& report = datagram.byNode.at(node);
    EXPECT_EQ(HopHostsOf(report), HopHostsOf(shared.byNode.at(node))) << report.dump();
    EXPECT_EQ(HopHostsOf(report), RealHops(node.back() == '4' ? 4 : 6)) << report.dump();
    for (const json& hop : report["Hops"]) EXPECT_GT(hop["BestTime"].get<int64_t>(), 0) << report.dump();
  }
}

// The probes to an address r1 has no route to come back refused at hop 1.
// A Linux router sends such refusals to a source address at most once a
// second, and not within a second of any time-exceeded message to it: the
// tcp and udp runs leave from addresses of their own, and the test waits
// for a cycle that got the refusal rather than taking the first.
TEST_F(DaemonDatagramTest, ARouterThatRefusesTheProbesIsTheLastHop) {
  std::string targets;
  for (const char* family : {"4", "6"}) {
    const std::string dst = Addr(std::string("UNROUTED") + family);
    const std::string src = Addr(std::string("SRC") + family);
    const std::string src2 = Addr(std::string("SRC") + family + "_2");
    targets += "  - {src: \"" + src + "\", dst: \"" + dst + "\", target_node: tcp" + family + ", protocol: tcp}\n";
    targets += "  - {src: \"" + src2 + "\", dst: \"" + dst + "\", target_node: udp" + family + ", protocol: udp}\n";
  }
  auto refusedAtHop1 = [](const json& report) { return report["Hops"].size() == 1 && report["Hops"][0]["Success"]; };
  const Measured measured = Measure(
      "interval: 1\nmax_hops: 4\nping_count: 1\ntimeout_ms: 200\n", targets, /*unprivileged=*/true,
      [&](const std::map<std::string, json>& byNode) {
        return byNode.size() == 4 && std::all_of(byNode.begin(), byNode.end(),
                                                 [&](const auto& entry) { return refusedAtHop1(entry.second); });
      });
  for (const std::string node : {"tcp4", "udp4", "tcp6", "udp6"}) {
    SCOPED_TRACE(node);
    ASSERT_EQ(measured.byNode.count(node), 1u);
    EXPECT_EQ(HopHostsOf(measured.byNode.at(node)), std::vector<std::string>{Addr(std::string("HOP1_") + node.back())})
        << measured.byNode.at(node).dump();
  }
}

TEST_F(DaemonDatagramTest, ASilentHopIsUnanswered) {
  ASSERT_TRUE(net_->Script({"silent-hop", "2"}).ok());
  const Measured measured =
      Measure(CheapCycles(3600), EveryProtocolToBothFamilies(), /*unprivileged=*/true, ReportsOf(EveryNode()));
  for (const std::string& node : EveryNode()) {
    SCOPED_TRACE(node);
    ASSERT_EQ(measured.byNode.count(node), 1u);
    std::vector<std::string> expected = RealHops(node.back() == '4' ? 4 : 6);
    expected[1] = "???";
    EXPECT_EQ(HopHostsOf(measured.byNode.at(node)), expected) << measured.byNode.at(node).dump();
  }
}

// A SYN to a listening port completes the handshake in the kernels (the
// prober's ACKs the SYN-ACK), and the probe's socket closes with a reset:
// the service's accept() gets a connection that is already reset, and no
// connection stays on either host, not even in TIME_WAIT.
TEST_F(DaemonDatagramTest, AnOpenPortIsReachedAndNoConnectionStaysBehind) {
  UniqueFd listener = ListenOnDestination();
  ASSERT_TRUE(listener.valid());
  const std::string targets = TcpTargetsOfPort443();
  const Measured measured = Measure(CheapCycles(3600), targets, /*unprivileged=*/true, ReportsOf({"tcp4", "tcp6"}));
  for (const std::string node : {"tcp4", "tcp6"}) {
    SCOPED_TRACE(node);
    ASSERT_EQ(measured.byNode.count(node), 1u);
    EXPECT_EQ(HopHostsOf(measured.byNode.at(node)), RealHops(node.back() == '4' ? 4 : 6));
  }
  int accepted = 0;
  for (;;) {
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) break;
    ++accepted;
    char byte;
    EXPECT_EQ(::recv(connection.get(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, ECONNRESET);
  }
  EXPECT_EQ(accepted, 2);
  for (const char* host : {"src", "dst"}) {
    SubprocessOptions ss;
    ss.argv = net_->ExecArgv(host, {"ss", "-Htan", "state", "all", "exclude", "listening"});
    auto listed = RunSubprocess(ss);
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    EXPECT_EQ(listed.value().stdoutText, "") << host;
  }
}

// A service that accepts and closes at once has closed the connection by
// the time the loop looks at the probe's socket: the destination answered
// all the same, in every round.
TEST_F(DaemonDatagramTest, AServiceThatClosesAtOnceIsReachedInEveryRound) {
  UniqueFd listener = ListenOnDestination();
  ASSERT_TRUE(listener.valid());
  std::atomic<bool> stop{false};
  std::thread service([&] {
    while (!stop.load()) {
      pollfd ready{listener.get(), POLLIN, 0};
      if (::poll(&ready, 1, 10) <= 0) continue;
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
  });
  const Measured measured = Measure("interval: 3600\nmax_hops: 6\nping_count: 3\ntimeout_ms: 300\n",
                                    TcpTargetsOfPort443(), /*unprivileged=*/true, ReportsOf({"tcp4", "tcp6"}));
  stop.store(true);
  service.join();
  for (const std::string node : {"tcp4", "tcp6"}) {
    SCOPED_TRACE(node);
    ASSERT_EQ(measured.byNode.count(node), 1u);
    const json& report = measured.byNode.at(node);
    EXPECT_EQ(HopHostsOf(report), RealHops(node.back() == '4' ? 4 : 6));
    for (const json& hop : report["Hops"]) EXPECT_EQ(hop["Loss"].get<double>(), 0.0) << report.dump();
  }
}

TEST_F(DaemonDatagramTest, WithTheGroupOutsidePingGroupRangeIcmpTargetsAreSkippedAndTheOthersMeasured) {
  SetPingGroupRange(kNobodyExcluded);
  const Measured measured = Measure(CheapCycles(3600), EveryProtocolToBothFamilies(), /*unprivileged=*/true,
                                    ReportsOf({"tcp4", "udp4", "tcp6", "udp6"}));
  SetPingGroupRange(kNogroupOnly);
  EXPECT_EQ(CountEntries(measured.entries,
                         "Probe sockets: ICMP datagram sockets not permitted: net.ipv4.ping_group_range is 1 0, "
                         "which excludes group 65534: icmp targets are not measured, tcp and udp targets are"),
            1u);
  for (const char* family : {"4", "6"}) {
    const std::string dst = Addr(std::string("DST") + family);
    const std::string wildcard = family[0] == '4' ? "0.0.0.0" : "::";
    EXPECT_EQ(
        CountEntries(measured.entries, "ICMP datagram sockets not permitted, skip Mtr from " + wildcard + " to " + dst),
        1u);
  }
  EXPECT_EQ(measured.byNode.count("icmp4"), 0u);
  EXPECT_EQ(measured.byNode.count("icmp6"), 0u);
  for (const std::string node : {"tcp4", "udp4", "tcp6", "udp6"}) {
    SCOPED_TRACE(node);
    ASSERT_EQ(measured.byNode.count(node), 1u);
    EXPECT_EQ(HopHostsOf(measured.byNode.at(node)), RealHops(node.back() == '4' ? 4 : 6));
  }
}

}  // namespace
