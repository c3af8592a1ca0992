// The command line as a function: argument vectors against the options they
// yield, or the status and texts the process ends with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/flag_set.h"
#include "process/options.h"
#include "process/version.h"

namespace {

// Argument vectors, given without the program name, go through ReadCommandLine, whose result holds
// either the Options to run with or an EarlyExit with a status and the texts for stdout and
// stderr. With, Help, OptionError and Version build the expected results. Describe turns both
// sides into text, and the tests compare those strings. The usage text is matched to the byte,
// tabs included, so a change to an option's wording must be made here too. QuoteText, which
// renders a value as a quoted and escaped string, has its own table at the end.
const std::string kUsage =
    "Usage of hopvane:\n"
    "  -c string\n"
    "    \tconfig file (default \"config.yaml\")\n"
    "  -l string\n"
    "    \tmtr result log file\n"
    "  -n string\n"
    "    \tnode name\n"
    "  -no-skip\n"
    "    \tno skip unknown src ip\n"
    "  -v\tshow version\n";

// Built from kVersion, so a new version number needs no change here.
const std::string kVersionLine = "hopvane version: " + std::string(kVersion) + "\n";

// The node, log and switch arguments default to what a run without those options yields. The path
// has no default because an empty one is a result of its own: "-c=" must give With(""), which is
// not kDefaults. Cases that leave -c out therefore spell out "config.yaml".
Options With(std::string config, std::string node = "", std::string log = "", bool noSkip = false) {
  Options options;
  options.ConfigPath = std::move(config);
  options.NodeName = std::move(node);
  options.ResultLogPath = std::move(log);
  options.NoSkip = noSkip;
  return options;
}

// A const object without an initializer compiles only if Options sets its own plain members or has
// its own default constructor, so the defaults compared here come from the type and not from a
// copy in this test.
const Options kDefaults;

// Help that was asked for ends with status 0, yet its text goes to stderr, the third field; stdout
// stays empty.
EarlyExit Help() { return EarlyExit{0, "", kUsage}; }
// Status 2 tells a bad command line from requested help, which prints the same usage text but
// without the error line before it.
EarlyExit OptionError(const std::string& line) { return EarlyExit{2, "", line + "\n" + kUsage}; }
EarlyExit Version() { return EarlyExit{0, kVersionLine, ""}; }

// A readable rendering, so that a failing case shows both sides in full.
std::string Describe(const CommandLine& outcome) {
  // get_if yields null when the outcome is an EarlyExit. The brackets around the values make an
  // empty path or a stray space visible in a failure.
  if (const auto* options = std::get_if<Options>(&outcome)) {
    return "run -c=[" + options->ConfigPath + "] -n=[" + options->NodeName + "] -l=[" + options->ResultLogPath +
           "] -no-skip=" + (options->NoSkip ? "on" : "off") + " -v=" + (options->ShowVersion ? "on" : "off");
  }
  // std::get throws on any other alternative, so a further kind of outcome would need its own
  // branch above.
  const auto& exit = std::get<EarlyExit>(outcome);
  return "exit " + std::to_string(exit.status) + "\nstdout:\n" + exit.stdoutText + "\nstderr:\n" + exit.stderrText;
}

struct OptionsCase {
  std::vector<std::string> args;
  CommandLine expected;
};

// Each vector is parsed from scratch. In {"-n", "a", "--", "--", "-x"} the first "--" ends the
// options, so the unknown -x is not reported; in {"-c", "--"} the same text is the value of -c.
// The version is decided only once parsing ends: "-v" followed by "--v=False" runs with the
// defaults, and "-v" followed by an unknown option is an error.
TEST(ReadCommandLine, ArgumentVectors) {
  const OptionsCase cases[] = {
      {{}, kDefaults},
      // Both dash forms, attached and separate values.
      {{"-c", "a.yaml"}, With("a.yaml")},
      {{"--c", "a.yaml"}, With("a.yaml")},
      {{"-c=a.yaml"}, With("a.yaml")},
      {{"--c=a=b"}, With("a=b")},
      {{"-c="}, With("")},
      {{"-l", "/tmp/r.log", "--n", "node1", "-no-skip"}, With("config.yaml", "node1", "/tmp/r.log", true)},
      {{"-n="}, kDefaults},
      // A text option takes the next argument whatever it looks like.
      {{"-c", "-n"}, With("-n")},
      {{"-c", "--"}, With("--")},
      {{"-n", "-v"}, With("config.yaml", "-v")},
      {{"-c", ""}, With("")},
      // The last value wins.
      {{"-n", "x", "-n=y"}, With("config.yaml", "y")},
      {{"-no-skip", "-no-skip=0"}, kDefaults},
      {{"-v=false"}, kDefaults},
      {{"-v=false", "-v"}, Version()},
      {{"-v", "--v=False"}, kDefaults},
      // Parsing stops at the first non-option; the rest is ignored.
      {{"-c", "x", "stray", "-v"}, With("x")},
      {{"stray", "-x"}, kDefaults},
      {{"-", "-v"}, kDefaults},
      {{"", "-v"}, kDefaults},
      {{"--", "-v"}, kDefaults},
      {{"-n", "a", "--", "--", "-x"}, With("config.yaml", "a")},
      // The version.
      {{"-v"}, Version()},
      {{"--v=1"}, Version()},
      {{"-c", "/does/not/exist.yaml", "-v"}, Version()},
      // Help, in all four spellings, wins over what follows it.
      {{"-h"}, Help()},
      {{"-help"}, Help()},
      {{"--h"}, Help()},
      {{"--help"}, Help()},
      {{"-c", "x", "-h", "-bogus"}, Help()},
      {{"-v", "-help"}, Help()},
      // Errors: the first one found ends parsing, before -v is looked at.
      {{"-x"}, OptionError("flag provided but not defined: -x")},
      {{"--bogus=1"}, OptionError("flag provided but not defined: -bogus")},
      {{"-V"}, OptionError("flag provided but not defined: -V")},
      {{"-v", "-config", "x"}, OptionError("flag provided but not defined: -config")},
      {{"-c"}, OptionError("flag needs an argument: -c")},
      {{"-n", "a", "--l"}, OptionError("flag needs an argument: -l")},
      {{"---c"}, OptionError("bad flag syntax: ---c")},
      {{"-=x"}, OptionError("bad flag syntax: -=x")},
      {{"--=x"}, OptionError("bad flag syntax: --=x")},
      {{"-v=yes"}, OptionError("invalid boolean value \"yes\" for -v: parse error")},
      {{"-v="}, OptionError("invalid boolean value \"\" for -v: parse error")},
      {{"--no-skip=on"}, OptionError("invalid boolean value \"on\" for -no-skip: parse error")},
      {{"-no-skip=\"a\\b\n"}, OptionError("invalid boolean value \"\\\"a\\\\b\\n\" for -no-skip: parse error")},
      {{"-x", "-v"}, OptionError("flag provided but not defined: -x")},
      {{"-c", "x", "-c"}, OptionError("flag needs an argument: -c")},
  };
  for (const OptionsCase& c : cases) {
    std::string shown;
    // Each argument gets its own brackets, so an empty one still shows as [] in the trace.
    for (const std::string& arg : c.args) shown += " [" + arg + "]";
    SCOPED_TRACE("args:" + shown);
    EXPECT_EQ(Describe(ReadCommandLine("hopvane", c.args)), Describe(c.expected));
  }
}

TEST(ReadCommandLine, SwitchesTakeTheTwelveSpellingsOnly) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    std::vector<std::string> args = {std::string("-no-skip=") + on};
    EXPECT_EQ(Describe(ReadCommandLine("hopvane", args)), Describe(With("config.yaml", "", "", true))) << on;
  }
  // The switch is turned on first, so an off spelling that was accepted but ignored would show as
  // "on" and fail.
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    std::vector<std::string> args = {"-no-skip", std::string("-no-skip=") + off};
    EXPECT_EQ(Describe(ReadCommandLine("hopvane", args)), Describe(kDefaults)) << off;
  }
  // Near misses: mixed case, surrounding spaces, other numbers and a leading zero must be refused,
  // not trimmed or converted.
  for (const char* bad : {"yes", "no", "on", "tRUE", "2", " true", "true ", "01"}) {
    std::vector<std::string> args = {std::string("-v=") + bad};
    auto outcome = ReadCommandLine("hopvane", args);
    // The fatal form leaves the test here, before std::get below could throw on an Options
    // outcome.
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(outcome)) << bad;
    EXPECT_EQ(std::get<EarlyExit>(outcome).status, 2) << bad;
  }
}

TEST(ReadCommandLine, UsageNamesTheProgramAsInvoked) {
  std::vector<std::string> args = {"--help"};
  auto outcome = ReadCommandLine("/usr/local/sbin/hopvane", args);
  ASSERT_TRUE(std::holds_alternative<EarlyExit>(outcome));
  const std::string& text = std::get<EarlyExit>(outcome).stderrText;
  // The + 1 keeps the line break in the compared text, so the heading must end right after the
  // colon.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "Usage of /usr/local/sbin/hopvane:\n");
  // Only the heading depends on the program name: kUsage is cut after its first line break, and
  // the rest must follow the new heading unchanged.
  EXPECT_EQ(UsageText("./hopvane"), "Usage of ./hopvane:\n" + kUsage.substr(kUsage.find('\n') + 1));
}

TEST(QuoteText, EscapesWhatIsNotPrintable) {
  // The entry that starts with a zero byte passes its length of 4, since a string made from the
  // bare literal would end at that byte and test nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"yes", "\"yes\""},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                // é stays
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},      // an emoji stays
      {"\xe2\x80\xa6", "\"\xe2\x80\xa6\""},              // … stays
      {"\xc2\x85", "\"\\u0085\""},                       // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},                       // no-break space
      {"\xe2\x80\x8b", "\"\\u200b\""},                   // zero-width space
      {"\xef\xbb\xbf", "\"\\ufeff\""},                   // byte-order mark
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},           // private use, plane 15
      {"\xff", "\"\\xff\""},                             // not UTF-8
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                    // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // surrogate
      {"\xe2\x82", "\"\\xe2\\x82\""},                    // cut short
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // past U+10FFFF
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(QuoteText(text), quoted);
}

}  // namespace
