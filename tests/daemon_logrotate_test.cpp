// labels: netns
// Rotation of the result file by the real logrotate with the project's own
// configuration (dist/hopvane.logrotate, pointed at the test's file), while
// the daemon measures the test network once a second: the rename, the
// SIGHUP of the postrotate step and the daemon's reopen together lose no
// line and double none, and later lines go to the new file.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_in_testnet.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Replaces the one occurrence of `from`; fails the test when there is none,
// so a changed configuration does not go untested.
void ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "not in the logrotate configuration: " << from;
  text.replace(at, from.size(), to);
  ASSERT_EQ(text.find(from, at + to.size()), std::string::npos) << "more than once: " << from;
}

class DaemonLogrotateTest : public DaemonInTestNet {};

TEST_F(DaemonLogrotateTest, RotationLosesNoLineAndLaterLinesGoToTheNewFile) {
  const std::string dir = dir_->path();
  // As in production the result directory belongs to an unprivileged user,
  // whom logrotate's "su" runs the rotation as.
  const passwd* nobody = getpwnam("nobody");
  const group* nogroup = getgrnam("nogroup");
  ASSERT_TRUE(nobody != nullptr && nogroup != nullptr);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const std::string logDir = dir + "/log";
  fs::create_directory(logDir);
  ASSERT_EQ(::chown(logDir.c_str(), nobody->pw_uid, nogroup->gr_gid), 0);

  DaemonUnderTest& daemon = *daemon_;
  const std::string resultPath = logDir + "/result.log";
  daemon.WriteConfig(CheapCycles(1) + "targets:\n  - {dst: " + Addr("DST4") + ", target_node: far}\n");
  ASSERT_NO_FATAL_FAILURE(StartOnSource({"-l", resultPath}));
  auto waitForLines = [&](const std::string& path, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + DaemonUnderTest::kPatience;
    while (daemon.Reports(path).size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return daemon.Reports(path).size() >= count;
  };
  ASSERT_TRUE(waitForLines(resultPath, 3));

  std::string config = ReadTextFile(std::string(HOPVANE_SOURCE_DIR) + "/dist/hopvane.logrotate");
  ReplaceOnce(config, "/var/log/hopvane/result.log", resultPath);
  ReplaceOnce(config, "su hopvane hopvane", "su nobody nogroup");
  ReplaceOnce(config, "systemctl reload hopvane.service", "kill -HUP " + std::to_string(daemon.pid()));
  std::ofstream(dir + "/logrotate.conf") << config;
  SubprocessOptions logrotate;
  logrotate.argv = {"logrotate", "-f", "-s", dir + "/logrotate.state", dir + "/logrotate.conf"};
  auto rotated = RunSubprocess(logrotate);
  ASSERT_TRUE(rotated.ok()) << rotated.error().message();
  EXPECT_TRUE(rotated.value().ExitedWith(0)) << rotated.value().Describe() << rotated.value().stderrText;
  EXPECT_EQ(rotated.value().stderrText, "");

  ASSERT_TRUE(daemon.WaitForEntry("Reload Finish"));
  EXPECT_EQ(EntriesBetween(daemon.Entries(), "Reloading", "Reload Finish"), std::vector<std::string>{});
  ASSERT_TRUE(waitForLines(resultPath, 3));

  // Every started measurement has its line, in exactly one of the files.
  // Files are read before the entries: a line is written only after its
  // "Start Mtr" entry, so equal counts mean nothing is on its way.
  const std::string rotatedPath = resultPath + ".1";
  std::vector<json> before, after;
  size_t started = 0;
  ASSERT_TRUE(daemon.WaitForEntries([&](const std::vector<std::string>&) {
    before = daemon.Reports(rotatedPath);
    after = daemon.Reports(resultPath);
    auto entries = daemon.Entries();
    started = static_cast<size_t>(std::count_if(entries.begin(), entries.end(),
                                                [](const std::string& e) { return e.starts_with("Start Mtr from "); }));
    return before.size() + after.size() == started;
  })) << before.size()
      << " + " << after.size() << " lines for " << started << " measurements";
  ASSERT_TRUE(daemon.Signal(SIGINT).ok());
  EXPECT_TRUE(daemon.Wait().ExitedWith(1));

  EXPECT_GE(before.size(), 3u);
  EXPECT_GE(after.size(), 3u);
  // Lines of one target are written in the order they started.
  std::vector<std::string> stamps;
  for (const auto* file : {&before, &after}) {
    for (const json& report : *file) stamps.push_back(report["Timestamp"]);
  }
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
  for (const std::string& path : {rotatedPath, resultPath}) {
    EXPECT_TRUE(ReadTextFile(path).ends_with('\n')) << path;
  }
  // The daemon created the new file itself; nothing was compressed yet.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(resultPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u & ~mask);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_FALSE(fs::exists(rotatedPath + ".gz"));
}

}  // namespace
