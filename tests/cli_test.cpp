// The daemon binary run from outside: the command line, the version line,
// the fatal report and the choice of the result sink, each in a fresh
// working directory of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "process/version.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// HOPVANE_BINARY must be defined by the build as a string literal. The same string is used as
// argv[0], so it also has to turn up unchanged in the usage text below.
const std::string kBinary = HOPVANE_BINARY;

// Compared byte for byte with stderr, tabs included. Strings at namespace scope in one file are
// initialised from top to bottom, so kBinary has to stay above this one; otherwise the usage would
// be built from a string that does not exist yet.
const std::string kUsage = "Usage of " + kBinary +
                           ":\n"
                           "  -c string\n"
                           "    \tconfig file (default \"config.yaml\")\n"
                           "  -l string\n"
                           "    \tmtr result log file\n"
                           "  -n string\n"
                           "    \tnode name\n"
                           "  -no-skip\n"
                           "    \tno skip unknown src ip\n"
                           "  -v\tshow version\n";

// A regex fragment for date, time to the second and one trailing space. It has no anchor of its
// own, so a user that cares about position adds one or matches the whole text.
const std::string kDate = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Everything the daemon prints for its own sake; generous, as the ASan
// build is slow to start.
constexpr auto kDeadline = 60s;

// Puts a backslash before each regex metacharacter so that paths and messages match literally:
// "results.log" becomes "results\.log", where a bare dot would also accept "resultsXlog". In the
// replacement, $& stands for the matched character.
std::string RegexEscape(const std::string& text) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, kSpecial, R"(\$&)");
}

// The fatal report: the "panic: " line, an empty line, then at least one
// stack frame, and nothing with a date prefix anywhere.
void ExpectFatalReport(const std::string& stderrText, const std::string& firstLine, const std::string& before = "") {
  // The substr calls below throw when their start lies past the end, so the prefix checks must
  // come first. A failed ASSERT leaves this helper alone; the calling test carries on.
  ASSERT_EQ(stderrText.compare(0, before.size(), before), 0) << stderrText;
  std::string report = stderrText.substr(before.size());
  std::string header = "panic: " + firstLine + "\n\n";
  ASSERT_EQ(report.substr(0, header.size()), header) << stderrText;
  std::string stack = report.substr(header.size());
  // The stack has to contain function names: bare addresses would not include this word.
  EXPECT_NE(stack.find("Fatal"), std::string::npos) << "no symbolised frame in:\n" << stack;
  // Searches the report without the text given as `before`, so a dated log entry may come ahead of
  // the panic but not after it. The (^|\n) group finds line starts without relying on how ^ treats
  // newlines.
  EXPECT_FALSE(std::regex_search(report, std::regex("(^|\n)" + kDate))) << stderrText;
}

// The temporary directory is the child's working directory, so relative names such as the default
// config.yaml resolve inside it and one test cannot see another's files.
class DaemonCommandLine : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs with an empty dir_.
  void SetUp() override {
    auto made = TempDir::Make("cli");
    ASSERT_TRUE(made.ok()) << made.error().message();
    temp_ = std::move(made.value());
    dir_ = temp_->path();
  }

  // Only builds the options and starts nothing, so Run and the tests of a daemon that keeps
  // running launch the binary in the same way.
  SubprocessOptions Options(const std::vector<std::string>& args) const {
    SubprocessOptions options;
    options.argv = {kBinary};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.workingDir = dir_.string();
    options.timeout = kDeadline;
    return options;
  }

  // ASSERT macros need a void function, so a failed launch is recorded with ADD_FAILURE and an
  // empty result is returned. The caller's own checks then still run on that result.
  SubprocessResult Run(const std::vector<std::string>& args) const {
    Result<SubprocessResult> run = RunSubprocess(Options(args));
    if (!run.ok()) ADD_FAILURE() << run.error().message();
    return run.ok() ? run.value() : SubprocessResult{};
  }

  // The temporary stream is flushed and closed at the end of the statement, so a child started
  // afterwards finds the complete file.
  void WriteConfig(const std::string& text, const std::string& name = "config.yaml") const {
    std::ofstream(dir_ / name) << text;
  }

  // Filled in SetUp rather than in the constructor, because making the directory can fail and that
  // failure has to be reported.
  std::unique_ptr<TempDir> temp_;
  fs::path dir_;
};

TEST_F(DaemonCommandLine, VersionReadsNoConfiguration) {
  // The named file does not exist. Success therefore shows that -v is answered before the
  // configuration is opened, even with -c ahead of it.
  SubprocessResult run = Run({"-c", (dir_ / "absent.yaml").string(), "-v"});
  EXPECT_TRUE(run.ExitedWith(0)) << run.Describe();
  // The version is CMake's project(VERSION), put in by the build.
  EXPECT_EQ(run.stdoutText, "hopvane version: " + std::string(kVersion) + "\n");
  // The comparison above would also hold for an empty or odd kVersion. This one fixes its form: a
  // "v" and three numbers parted by dots.
  EXPECT_TRUE(std::regex_match(run.stdoutText, std::regex("hopvane version: v[0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << run.stdoutText;
  EXPECT_EQ(run.stderrText, "");
}

TEST_F(DaemonCommandLine, HelpPrintsOnlyTheUsage) {
  // Asking for help exits with 0, while the option errors below print the same usage and exit with
  // 2.
  for (const char* help : {"-h", "--help"}) {
    SubprocessResult run = Run({help});
    EXPECT_TRUE(run.ExitedWith(0)) << help << ": " << run.Describe();
    EXPECT_EQ(run.stdoutText, "") << help;
    EXPECT_EQ(run.stderrText, kUsage) << help;
  }
}

TEST_F(DaemonCommandLine, OptionErrorsPrintTheirLineAndTheUsage) {
  // A config that does not parse: reading it would show as a fatal report.
  WriteConfig("node_name: [unclosed\n");
  // The messages name an unknown flag with a single dash and without its value, so "--bogus=1" is
  // reported as "-bogus", but bad syntax is quoted as typed. In the second case the error wins
  // over the -v that follows it. In the third, -c is the last word and has nothing left to take.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--bogus=1", "-v"}, "flag provided but not defined: -bogus"},
      {{"-n", "node", "-c"}, "flag needs an argument: -c"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"---c"}, "bad flag syntax: ---c"},
  };
  for (const auto& [args, line] : cases) {
    SubprocessResult run = Run(args);
    EXPECT_TRUE(run.ExitedWith(2)) << line << ": " << run.Describe();
    EXPECT_EQ(run.stdoutText, "") << line;
    // Full equality rules out a fatal report before or after the usage, so it also shows that the
    // broken config.yaml was left unread.
    EXPECT_EQ(run.stderrText, line + "\n" + kUsage);
  }
}

TEST_F(DaemonCommandLine, MissingConfigurationIsFatal) {
  // Each of these reaches start-up: -v after a non-option is ignored, and
  // -v=false leaves the switch off.
  const std::vector<std::string> cases[] = {{}, {"stray", "-v"}, {"-v=false"}, {"--", "-v"}};
  // No config file is written here, so each run ends at the default name, which the message gives
  // as a relative path. In the last case "--" ends the options and the -v behind it is a plain
  // argument.
  for (const auto& args : cases) {
    SubprocessResult run = Run(args);
    EXPECT_TRUE(run.ExitedWith(2)) << run.Describe();
    EXPECT_EQ(run.stdoutText, "");
    ExpectFatalReport(run.stderrText, "open config.yaml: no such file or directory");
  }
}

TEST_F(DaemonCommandLine, ConfigurationPathIsTakenFromTheNextArgument) {
  // -c takes the next word even when it looks like an option. "-v" becomes a file name and no
  // version is printed.
  SubprocessResult run = Run({"-c", "-v"});
  EXPECT_TRUE(run.ExitedWith(2)) << run.Describe();
  ExpectFatalReport(run.stderrText, "open -v: no such file or directory");
}

TEST_F(DaemonCommandLine, MalformedConfigurationIsFatal) {
  // The broken file does not have the default name. Had -c been ignored, the report would complain
  // about a missing config.yaml instead.
  WriteConfig("node_name: [unclosed\n", "broken.yaml");
  SubprocessResult run = Run({"-c", "broken.yaml"});
  EXPECT_TRUE(run.ExitedWith(2)) << run.Describe();
  ASSERT_EQ(run.stderrText.rfind("panic: YAML error: ", 0), 0u) << run.stderrText;
  // The parser's wording is not fixed here, so the first line is taken from the output itself: 7
  // is the length of "panic: ", and the cut ends before the newline. The helper then checks the
  // blank line, the stack and the absence of dates.
  std::string firstLine = run.stderrText.substr(7, run.stderrText.find('\n') - 7);
  ExpectFatalReport(run.stderrText, firstLine);
}

TEST_F(DaemonCommandLine, TargetThatCannotBeProbedAsWrittenIsFatal) {
  // Targets are counted from 1 in messages. The first entry is valid, so "target 2" shows that the
  // position is reported and not just the fault.
  WriteConfig("targets:\n  - {dst: 192.0.2.1, protocol: tcp}\n  - {dst: 192.0.2.1, protocol: sctp}\n", "bad.yaml");
  SubprocessResult run = Run({"-c", "bad.yaml"});
  EXPECT_TRUE(run.ExitedWith(2)) << run.Describe();
  ExpectFatalReport(run.stderrText, "YAML error: target 2: protocol: sctp is not icmp, tcp or udp");
}

TEST_F(DaemonCommandLine, ResultFileInAMissingDirectoryIsFatalAfterTheSinkEntry) {
  WriteConfig("node_name: cli-node\n");
  std::string path = (dir_ / "missing" / "results.log").string();
  SubprocessResult run = Run({"-l", path});
  EXPECT_TRUE(run.ExitedWith(2)) << run.Describe();
  std::smatch entry;
  // The entry's timestamp cannot be known beforehand, so the matched text is captured and handed
  // on as the expected prefix. The match holds iterators into run.stderrText, which must stay
  // unchanged while `entry` is in use.
  ASSERT_TRUE(std::regex_search(run.stderrText, entry,
                                std::regex("^" + kDate + "Use file output: " + RegexEscape(path) + "\n")))
      << run.stderrText;
  ExpectFatalReport(run.stderrText, "open " + path + ": no such file or directory", entry.str());
}

// A daemon that started: its first log entry is the sink choice, and it is
// still running after that (and after `settled` holds). It is then ended by
// SIGTERM, whose default effect no stage of the daemon changes.
void ExpectRunningAfterFirstEntry(
    const SubprocessOptions& options, const std::string& message,
    const std::function<bool()>& settled = [] { return true; }) {
  Result<std::unique_ptr<Subprocess>> started = Subprocess::Start(options);
  ASSERT_TRUE(started.ok()) << started.error().message();
  Subprocess& daemon = *started.value();
  // Waits for a newline so that the first entry is complete before it is cut out and matched.
  ASSERT_TRUE(daemon.WaitForStderrContaining("\n", kDeadline)) << daemon.StderrSoFar();
  const std::string firstEntry = daemon.StderrSoFar().substr(0, daemon.StderrSoFar().find('\n') + 1);
  EXPECT_TRUE(std::regex_match(firstEntry, std::regex(kDate + RegexEscape(message) + "\n"))) << firstEntry;
  // Each wait in this helper gets a full kDeadline of its own. The loop also stops when the daemon
  // ends, so an early exit does not cost the whole minute.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!settled() && !daemon.Ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // Asked again because the loop can also end through the deadline or the daemon's exit.
  EXPECT_TRUE(settled());
  EXPECT_FALSE(daemon.Ended()) << daemon.StderrSoFar();
  ASSERT_TRUE(daemon.Signal(SIGTERM).ok());
  SubprocessResult result = daemon.Wait(kDeadline);
  EXPECT_EQ(result.termSignal, SIGTERM) << result.Describe() << "\n" << result.stderrText;
  EXPECT_EQ(result.stdoutText, "");
}

TEST_F(DaemonCommandLine, WritableResultFileIsChosen) {
  WriteConfig("node_name: cli-node\n");
  std::string path = (dir_ / "results.log").string();
  // The sink entry is logged before the file is opened, as the missing-directory test shows.
  // Looking for the file right after the entry would be a race, so the helper polls for it.
  ExpectRunningAfterFirstEntry(Options({"-l", path, "-n", "override"}), "Use file output: " + path,
                               [&] { return fs::is_regular_file(path); });
}

TEST_F(DaemonCommandLine, EmptyResultPathChoosesTheDiagnosticLog) {
  WriteConfig("node_name: cli-node\n", "node.yaml");
  // An explicit empty -l= and a missing -l must lead to the same choice. The two runs also cover
  // -c with an equals sign and with two dashes. Although the entry names stdout, the helper still
  // expects nothing there.
  ExpectRunningAfterFirstEntry(Options({"-c=node.yaml", "-l="}), "Use stdout output");
  ExpectRunningAfterFirstEntry(Options({"--c", "node.yaml"}), "Use stdout output");
}

}  // namespace
