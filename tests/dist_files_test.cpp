// labels: unit
// The files that deploy the daemon: the systemd unit as systemd itself
// reads it, the example configuration (every key really spelt as the
// daemon reads it, since a misspelt key would be ignored without a word),
// and the install rules laying everything out where Debian looks for it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config_yaml.h"
#include "support/daemon_under_test.h"
#include "support/http_server.h"

namespace {

namespace fs = std::filesystem;

const std::string kSource = HOPVANE_SOURCE_DIR;

std::string ReplacedOnce(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

Result<SubprocessResult> RunTool(std::vector<std::string> argv, std::chrono::seconds timeout = std::chrono::seconds(120)) {
  SubprocessOptions options;
  options.argv = std::move(argv);
  options.timeout = timeout;
  return RunSubprocess(options);
}

// systemd-analyze verify reports problems (unknown keys, values it cannot
// parse, missing programs) as warnings with exit status 0, so any output
// at all is a failure.
TEST(DistFilesTest, UnitPassesSystemdAnalyzeVerify) {
  auto dir = TempDir::Make();
  ASSERT_TRUE(dir.ok());
  // The unit names the installed binary; here the built one stands in.
  const std::string unit = dir.value()->path() + "/hopvane.service";
  std::ofstream(unit) << ReplacedOnce(ReadTextFile(kSource + "/dist/hopvane.service"), "ExecStart=/usr/sbin/hopvane ",
                                      std::string("ExecStart=") + HOPVANE_BINARY + " ");
  auto verified = RunTool({"systemd-analyze", "verify", unit});
  ASSERT_TRUE(verified.ok()) << verified.error().message();
  EXPECT_TRUE(verified.value().ExitedWith(0)) << verified.value().Describe();
  EXPECT_EQ(verified.value().stdoutText + verified.value().stderrText, "");
}

TEST(DistFilesTest, ExampleConfigurationSpellsOutEveryKey) {
  std::string text = ReadTextFile(kSource + "/dist/config.example.yaml");
  ASSERT_FALSE(text.empty());
  // Decoded without defaults: a value only shows if its key was read.
  Result<ConfigValues> values = DecodeConfigYaml(text);
  ASSERT_TRUE(values.ok()) << values.error().message();
  const ConfigValues& v = values.value();
  EXPECT_NE(v.NodeName, "");
  EXPECT_NE(v.Interval, 0);
  EXPECT_NE(v.MaxHops, 0);
  EXPECT_NE(v.PingCount, 0);
  EXPECT_NE(v.TimeoutMs, 0);
  EXPECT_NE(v.APICfg.ServerAddr, "");
  EXPECT_NE(v.APICfg.APIKey, "");
  EXPECT_NE(v.APICfg.UpdateDurationMinutes, 0);
  EXPECT_NE(v.MetricsCfg.Listen, "");
  ASSERT_FALSE(v.Targets.empty());
  EXPECT_NE(v.Targets[0].Src, "");
  for (const MtrTarget& target : v.Targets) {
    EXPECT_NE(target.Dst, "");
    EXPECT_NE(target.TargetNode, "");
    EXPECT_NE(target.Operator, "");
  }
  // And the daemon loads it as it is.
  auto config = NewConfig(kSource + "/dist/config.example.yaml");
  EXPECT_TRUE(config.ok()) << config.error().message();
}

// A fresh configuration of the project with the default prefix, installed
// into a staging directory. Only the install rules are under test, so the
// daemon built for this test run is put where the fresh tree expects it
// instead of building it again.
TEST(DistFilesTest, InstallPutsEachFileWhereDebianLooksForIt) {
  auto dir = TempDir::Make();
  ASSERT_TRUE(dir.ok());
  const std::string build = dir.value()->path() + "/build";
  const std::string stage = dir.value()->path() + "/stage";
  auto configured = RunTool({"cmake", "-S", kSource, "-B", build, "-DHOPVANE_TESTS=OFF", "-DHOPVANE_BENCH=OFF"});
  ASSERT_TRUE(configured.ok()) << configured.error().message();
  ASSERT_TRUE(configured.value().ExitedWith(0)) << configured.value().stderrText;
  fs::copy_file(HOPVANE_BINARY, build + "/hopvane");
  fs::copy_file(fs::path(HOPVANE_BINARY).parent_path() / "hopvane-report", build + "/hopvane-report");

  SubprocessOptions install;
  install.argv = {"cmake", "--install", build};
  install.environment = EnvironmentWith({"DESTDIR=" + stage});
  auto installed = RunSubprocess(install);
  ASSERT_TRUE(installed.ok()) << installed.error().message();
  ASSERT_TRUE(installed.value().ExitedWith(0)) << installed.value().stderrText;

  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(stage)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string().substr(stage.size()));
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{
                       "/etc/logrotate.d/hopvane",
                       "/usr/bin/hopvane-report",
                       "/usr/lib/systemd/system/hopvane.service",
                       "/usr/lib/sysusers.d/hopvane.conf",
                       "/usr/sbin/hopvane",
                       "/usr/share/doc/hopvane/README.md",
                       "/usr/share/doc/hopvane/config.example.yaml",
                       "/usr/share/doc/hopvane/grafana-dashboard.json",
                       "/usr/share/doc/hopvane/hopvane.rules.yml",
                   }));
  struct stat info {};
  ASSERT_EQ(::stat((stage + "/usr/sbin/hopvane").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0111, 0111u);
  ASSERT_EQ(::stat((stage + "/usr/bin/hopvane-report").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0111, 0111u);
  // With the default prefix the unit names the binary where it now is.
  EXPECT_EQ(ReadTextFile(stage + "/usr/lib/systemd/system/hopvane.service"),
            ReadTextFile(kSource + "/dist/hopvane.service"));
  EXPECT_EQ(ReadTextFile(stage + "/etc/logrotate.d/hopvane"), ReadTextFile(kSource + "/dist/hopvane.logrotate"));
}

}  // namespace
