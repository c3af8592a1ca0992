// labels: unit
// The files that deploy the daemon: the systemd unit as systemd itself
// reads it, the example configuration (every key really spelt as the
// daemon reads it, since a misspelt key would be ignored without a word),
// and the install rules laying everything out where Debian looks for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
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

Result<SubprocessResult> RunTool(std::vector<std::string> argv,
                                 std::chrono::seconds timeout = std::chrono::seconds(120)) {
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
  // It also checks that the man page its Documentation= names is found:
  // the project's own, where the install rules put it.
  fs::create_directories(dir.value()->path() + "/man/man8");
  fs::copy_file(kSource + "/dist/hopvane.8", dir.value()->path() + "/man/man8/hopvane.8");
  SubprocessOptions verify;
  verify.argv = {"systemd-analyze", "verify", unit};
  verify.environment = EnvironmentWith({"MANPATH=" + dir.value()->path() + "/man"});
  auto verified = RunSubprocess(verify);
  ASSERT_TRUE(verified.ok()) << verified.error().message();
  EXPECT_TRUE(verified.value().ExitedWith(0)) << verified.value().Describe();
  EXPECT_EQ(verified.value().stdoutText + verified.value().stderrText, "");
}

// The value of the first `key`= line of a systemd unit; empty if none.
std::string UnitSetting(const std::string& unit, const std::string& key) {
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return "";
}

// The result lines map the network. Under the unit's UMask, in the
// directory systemd makes with its LogsDirectoryMode, the file the daemon
// creates is the service user's and its group's to read, and other users
// can neither read it nor enter the directory.
TEST(DistFilesTest, UnitKeepsTheResultsFromOtherUsers) {
  const std::string unit = ReadTextFile(kSource + "/dist/hopvane.service");
  const std::string umask = UnitSetting(unit, "UMask");
  const std::string directoryMode = UnitSetting(unit, "LogsDirectoryMode");
  ASSERT_NE(umask, "");
  ASSERT_NE(directoryMode, "");
  EXPECT_EQ(std::stoul(directoryMode, nullptr, 8) & 07, 0u) << "LogsDirectoryMode=" << directoryMode;

  auto dir = TempDir::Make();
  ASSERT_TRUE(dir.ok());
  DaemonUnderTest daemon(dir.value()->path());
  daemon.WriteConfig("node_name: n1\ninterval: 3600\n");
  std::vector<std::string> argv = {"sh", "-c", "umask \"$0\" && exec \"$@\"", umask};
  for (const std::string& arg : daemon.Argv()) argv.push_back(arg);
  ASSERT_TRUE(daemon.Start(argv).ok());
  ASSERT_TRUE(daemon.WaitForEntry("Start Server")) << daemon.process().StderrSoFar();
  struct stat info {};
  ASSERT_EQ(::stat(daemon.ResultPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u) << "UMask=" << umask;

  ASSERT_TRUE(daemon.WaitUntilSignalLoopReady());
  ASSERT_TRUE(daemon.Signal(SIGINT).ok());
  EXPECT_TRUE(daemon.Wait().ExitedWith(1));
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
  EXPECT_NE(v.MetricsCfg.MaxSeries, 0);
  // The example keeps the default mode, which reads the same as no key at
  // all; the other word in its place shows the key is read.
  Result<ConfigValues> shared =
      DecodeConfigYaml(ReplacedOnce(text, "\nprobe_sockets: per-probe\n", "\nprobe_sockets: shared\n"));
  ASSERT_TRUE(shared.ok()) << shared.error().message();
  EXPECT_EQ(shared.value().ProbeSocketsMode, ProbeSockets::kShared);
  // The rate is commented out, as no limit is the default; taken in, it reads.
  EXPECT_EQ(v.ProbeRate, 0);
  Result<ConfigValues> paced = DecodeConfigYaml(ReplacedOnce(text, "\n# probe_rate: 500\n", "\nprobe_rate: 500\n"));
  ASSERT_TRUE(paced.ok()) << paced.error().message();
  EXPECT_EQ(paced.value().ProbeRate, 500);
  ASSERT_FALSE(v.Targets.empty());
  EXPECT_NE(v.Targets[0].Src, "");
  for (const MtrTarget& target : v.Targets) {
    EXPECT_NE(target.Dst, "");
    EXPECT_NE(target.TargetNode, "");
    EXPECT_NE(target.Operator, "");
  }
  // Some target probes by tcp at a port it names; the protocol word and the
  // port are read, not left to their defaults.
  EXPECT_TRUE(std::any_of(v.Targets.begin(), v.Targets.end(), [](const MtrTarget& target) {
    return target.Protocol == ProbeProtocol::kTcp && target.Port == 443;
  }));
  Result<ConfigValues> udp = DecodeConfigYaml(
      ReplacedOnce(ReplacedOnce(text, "\n    protocol: tcp\n", "\n    protocol: udp\n"), "\n    port: 443\n",
                   "\n    port: 53\n"));
  ASSERT_TRUE(udp.ok()) << udp.error().message();
  EXPECT_TRUE(std::any_of(udp.value().Targets.begin(), udp.value().Targets.end(), [](const MtrTarget& target) {
    return target.Protocol == ProbeProtocol::kUdp && target.Port == 53;
  }));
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
                       "/usr/share/doc/hopvane/hopvane-sysctl.conf",
                       "/usr/share/doc/hopvane/hopvane.rules.yml",
                       "/usr/share/man/man1/hopvane-report.1",
                       "/usr/share/man/man8/hopvane.8",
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

// The one version: the project's, which the daemon prints, the Debian
// package carries (as it is, or with a packaging suffix after "+" or "-")
// and every man page names.
TEST(DistFilesTest, PackageDaemonAndManPageCarryTheProjectVersion) {
  std::smatch match;
  const std::string cmake = ReadTextFile(kSource + "/CMakeLists.txt");
  ASSERT_TRUE(std::regex_search(cmake, match, std::regex(R"(project\(hopvane VERSION ([0-9.]+))")));
  const std::string version = match[1];

  auto shown = RunTool({HOPVANE_BINARY, "-v"});
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  EXPECT_EQ(shown.value().stdoutText, "hopvane version: v" + version + "\n");

  auto parsed = RunTool({"dpkg-parsechangelog", "-l", kSource + "/debian/changelog", "-S", "Version"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_TRUE(parsed.value().ExitedWith(0)) << parsed.value().stderrText;
  const std::string packaged = parsed.value().stdoutText.substr(0, parsed.value().stdoutText.find('\n'));
  EXPECT_TRUE(packaged == version || packaged.starts_with(version + "+") || packaged.starts_with(version + "-"))
      << "debian/changelog: " << packaged << ", CMakeLists.txt: " << version;

  for (const auto& entry : fs::directory_iterator(kSource + "/dist")) {
    if (!std::regex_match(entry.path().filename().string(), std::regex(R"(.*\.[1-8])"))) continue;
    std::string title;
    std::istringstream page(ReadTextFile(entry.path().string()));
    for (std::string line; std::getline(page, line);) {
      if (line.starts_with(".TH ")) title = line;
    }
    EXPECT_NE(title.find(" \"hopvane " + version + "\" "), std::string::npos) << entry.path() << ": " << title;
  }
}

// Whether `text` begins with an operand's name, such as RESULT_FILE: a
// word of capitals and underscores.
bool StartsWithOperand(const std::string& text) {
  const std::string word = text.substr(0, text.find(' '));
  return word.size() > 1 && std::all_of(word.begin(), word.end(), [](char c) { return std::isupper(c) || c == '_'; });
}

// Entries ("-c string" -> its text) of a usage text: an entry line holds an
// option, or an operand in capitals, and its text after a tab (the daemon's
// flag set) or after a gap of two spaces or more (hopvane-report); or the
// text follows on lines of its own, each after four spaces and a tab.
std::map<std::string, std::string> UsageEntries(const std::string& usage) {
  std::map<std::string, std::string> entries;
  std::string current;
  std::istringstream in(usage);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("  -") || (line.starts_with("  ") && StartsWithOperand(line.substr(2)))) {
      size_t gap = line.find('\t');
      size_t text = gap == std::string::npos ? std::string::npos : gap + 1;
      if (gap == std::string::npos && (gap = line.find("  ", 2)) != std::string::npos) {
        text = line.find_first_not_of(' ', gap);
      }
      current = line.substr(2, gap == std::string::npos ? std::string::npos : gap - 2);
      entries[current] = text == std::string::npos ? "" : line.substr(text);
    } else if (line.starts_with("    \t") && !current.empty()) {
      std::string& text = entries[current];
      text += (text.empty() ? "" : " ") + line.substr(5);
    }
  }
  return entries;
}

// Entries of the OPTIONS section of a man page rendered as plain text: a
// tag line (an option, or an operand in capitals) at the section's indent,
// its text on the same line after two spaces or more, or indented below it.
std::map<std::string, std::string> ManPageOptionEntries(const std::string& page) {
  std::map<std::string, std::string> entries;
  std::string current;
  bool inOptions = false;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != ' ') {
      inOptions = line == "OPTIONS";
      current.clear();
      continue;
    }
    if (!inOptions) continue;
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    std::string text = line.substr(indent);
    if (indent == 7) {
      current.clear();
      if (text[0] != '-' && !StartsWithOperand(text)) continue;
      size_t gap = text.find("  ");
      current = text.substr(0, gap);
      entries[current] = gap == std::string::npos ? "" : text.substr(text.find_first_not_of(' ', gap));
    } else if (!current.empty()) {
      std::string& body = entries[current];
      body += (body.empty() ? "" : " ") + text;
    }
  }
  return entries;
}

struct ManPageCase {
  std::string name;
  std::string binary;
  std::string page;  // under the source tree
};
void PrintTo(const ManPageCase& c, std::ostream* os) { *os << c.name; }

class ManPageTest : public ::testing::TestWithParam<ManPageCase> {};

// Every option of the program's usage text has its entry in the man page,
// which begins with the usage text's words; the man page lists no option
// the program lacks (only the help option, which the usage text leaves out).
TEST_P(ManPageTest, OptionsMatchTheUsageText) {
  const ManPageCase& c = GetParam();
  auto help = RunTool({c.binary, "-h"});
  ASSERT_TRUE(help.ok()) << help.error().message();
  std::map<std::string, std::string> usage = UsageEntries(help.value().stderrText);
  ASSERT_FALSE(usage.empty()) << help.value().stderrText;

  SubprocessOptions man;
  man.argv = {"man", "--no-hyphenation", "--no-justification", "--local-file", kSource + "/" + c.page};
  man.environment =
      EnvironmentWith({"MANWIDTH=200", "LC_ALL=C"}, {"MAN_KEEP_FORMATTING", "MANOPT", "MANPAGER", "PAGER"});
  auto rendered = RunSubprocess(man);
  ASSERT_TRUE(rendered.ok()) << rendered.error().message();
  ASSERT_TRUE(rendered.value().ExitedWith(0)) << rendered.value().stderrText;
  std::map<std::string, std::string> page = ManPageOptionEntries(rendered.value().stdoutText);

  for (const auto& [tag, text] : usage) {
    auto entry = page.find(tag);
    if (entry == page.end()) {
      ADD_FAILURE() << c.page << " has no entry " << tag;
      continue;
    }
    EXPECT_TRUE(entry->second.starts_with(text)) << tag << "\nusage:    " << text << "\nman page: " << entry->second;
  }
  for (const auto& [tag, text] : page) {
    EXPECT_TRUE(usage.contains(tag) || tag == "-h, -help") << c.page << " lists " << tag << ", the program does not";
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, ManPageTest,
                         ::testing::Values(ManPageCase{"hopvane", HOPVANE_BINARY, "dist/hopvane.8"},
                                           ManPageCase{"hopvane_report", HOPVANE_REPORT_BINARY,
                                                       "dist/hopvane-report.1"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
