// labels: netns
// The daemon without root: as user nobody on the test network's source
// host, holding CAP_NET_RAW as an ambient capability (what the systemd unit
// gives it) or as a file capability of the binary (setcap), it measures
// the real hops; with no capability it measures them with datagram probes.
// On both probe engines: the shared one opens its sockets on threads of
// its own, which must hold the same rights.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_in_testnet.h"
#include "support/subprocess.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kNetRawOnly = "0000000000002000";  // 1 << CAP_NET_RAW
constexpr const char* kNone = "0000000000000000";

// "CapEff", "Uid", ... of a process, as /proc shows them.
std::string StatusField(pid_t pid, const std::string& field) {
  std::istringstream lines(ReadTextFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(field + ":")) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  }
  return "";
}

// Each measurement runs a daemon of its own in the fixture's directory,
// with the probe engine of the parameter.
class DaemonCapabilityTest : public DaemonInTestNet, public ::testing::WithParamInterface<ProbeEngine> {
 protected:
  void SetUp() override {
    DaemonInTestNet::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(getpwnam("nobody"), nullptr);
    ASSERT_NE(getgrnam("nogroup"), nullptr);
    // Everything the unprivileged daemon needs is readable to it, and its
    // result directory is its own, as under the unit's LogsDirectory.
    ASSERT_EQ(::chmod(dir_->path().c_str(), 0755), 0);
    resultDir_ = dir_->path() + "/log";
    fs::create_directory(resultDir_);
    ASSERT_EQ(::chown(resultDir_.c_str(), getpwnam("nobody")->pw_uid, getgrnam("nogroup")->gr_gid), 0);
    binary_ = dir_->path() + "/hopvane";
    fs::copy_file(HOPVANE_BINARY, binary_);
    ::chmod(binary_.c_str(), 0755);
  }

  // Runs the daemon as nobody with `setprivArgs`, through one cycle to an
  // IPv4 and an IPv6 destination; returns the reports, sorted IPv4 first.
  std::vector<json> MeasureAsNobody(const std::vector<std::string>& setprivArgs, const std::string& binary,
                                    const std::string& expectedCapabilities) {
    DaemonUnderTest daemon(dir_->path());
    daemon.WriteConfig(CheapCycles(3600) + ProbeSocketsLine(GetParam()) +
                       "targets:\n"
                       "  - {dst: " +
                       net_->Addr("DST4") +
                       ", target_node: v4}\n"
                       "  - {dst: " +
                       net_->Addr("DST6") + ", target_node: v6}\n");
    const std::string resultPath = resultDir_ + "/result.log";
    fs::remove(resultPath);
    std::vector<std::string> argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    argv.insert(argv.end(), setprivArgs.begin(), setprivArgs.end());
    std::vector<std::string> daemonArgv = daemon.Argv({"-l", resultPath});
    daemonArgv[0] = binary;
    argv.insert(argv.end(), daemonArgv.begin(), daemonArgv.end());
    EXPECT_TRUE(daemon.Start(net_->ExecArgv("src", argv)).ok());
    EXPECT_TRUE(daemon.WaitForEntry("Start Server")) << daemon.process().StderrSoFar();
    EXPECT_TRUE(daemon.WaitUntilSignalLoopReady());

    // It is the daemon itself that runs so, with exactly these rights.
    const std::string nobody = std::to_string(getpwnam("nobody")->pw_uid);
    EXPECT_EQ(StatusField(daemon.pid(), "Uid"), nobody + "\t" + nobody + "\t" + nobody + "\t" + nobody);
    EXPECT_EQ(StatusField(daemon.pid(), "CapEff"), expectedCapabilities);

    std::vector<json> reports = daemon.Reports(resultPath);
    const auto deadline = std::chrono::steady_clock::now() + DaemonUnderTest::kPatience;
    while (reports.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      reports = daemon.Reports(resultPath);
    }
    EXPECT_TRUE(daemon.Signal(SIGINT).ok());
    SubprocessResult result = daemon.Wait();
    EXPECT_TRUE(result.ExitedWith(1)) << result.Describe() << result.stderrText;
    std::sort(reports.begin(), reports.end(),
              [](const json& a, const json& b) { return a["TargetNode"] < b["TargetNode"]; });
    return reports;
  }

  void ExpectRealHops(const std::vector<json>& reports) {
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(HopHostsOf(reports[0]), RealHops(4));
    EXPECT_EQ(HopHostsOf(reports[1]), RealHops(6));
  }

  std::string resultDir_;
  std::string binary_;
};

INSTANTIATE_TEST_SUITE_P(Engines, DaemonCapabilityTest, ::testing::Values(ProbeEngine::kPerProbe, ProbeEngine::kShared),
                         [](const ::testing::TestParamInfo<ProbeEngine>& info) { return ProbeEngineName(info.param); });

// The unit's setting: User=, AmbientCapabilities=CAP_NET_RAW,
// CapabilityBoundingSet=CAP_NET_RAW, NoNewPrivileges=yes.
TEST_P(DaemonCapabilityTest, AmbientNetRawAloneMeasuresTheRealHops) {
  ExpectRealHops(MeasureAsNobody(
      {"--inh-caps=-all,+net_raw", "--ambient-caps=+net_raw", "--bounding-set=-all,+net_raw", "--no-new-privs"},
      binary_, kNetRawOnly));
}

TEST_P(DaemonCapabilityTest, FileCapabilityOfTheBinaryMeasuresTheRealHops) {
  SubprocessOptions setcap;
  setcap.argv = {"setcap", "cap_net_raw+ep", binary_};
  auto set = RunSubprocess(setcap);
  ASSERT_TRUE(set.ok()) << set.error().message();
  if (!set.value().ExitedWith(0)) GTEST_SKIP() << "no file capabilities here: " << set.value().stderrText;
  ExpectRealHops(MeasureAsNobody({"--inh-caps=-all"}, binary_, kNetRawOnly));
}

// Without it the configured raw engine gives way to datagram probes, which
// need no capability (daemon_datagram_netns_test.cpp): with
// net.ipv4.ping_group_range letting its group open echo sockets, the same
// real hops.
TEST_P(DaemonCapabilityTest, WithoutTheCapabilityDatagramProbesMeasureTheRealHops) {
  auto setRange = [&](const std::string& range) {
    SubprocessOptions sysctl;
    sysctl.argv = net_->ExecArgv("src", {"sysctl", "-qw", "net.ipv4.ping_group_range=" + range});
    auto done = RunSubprocess(sysctl);
    ASSERT_TRUE(done.ok()) << done.error().message();
    ASSERT_TRUE(done.value().ExitedWith(0)) << done.value().stderrText;
  };
  ASSERT_NO_FATAL_FAILURE(setRange(std::to_string(getgrnam("nogroup")->gr_gid) + " " +
                                   std::to_string(getgrnam("nogroup")->gr_gid)));
  std::vector<json> reports = MeasureAsNobody({"--inh-caps=-all", "--bounding-set=-all"}, binary_, kNone);
  setRange("1 0");
  ExpectRealHops(reports);
}

}  // namespace
