// Any argument vector through the command-line reader. It either yields the
// options start-up runs with, or ends the process: status 0 with the
// version line or the usage text, status 2 with one error line and the
// usage text, always on standard error.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "process/options.h"

namespace {

// The input is argv with a NUL byte after each argument, as the kernel lays
// it out; the first is the program path as invoked.
std::vector<std::string> SplitOnNul(std::string_view input) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t nul = input.find('\0'); nul != std::string_view::npos; nul = input.find('\0', start)) {
    pieces.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  if (start < input.size()) pieces.emplace_back(input.substr(start));
  return pieces;
}

bool StartsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

void CheckEarlyExit(const EarlyExit& exit, const std::string& usage) {
  if (exit.status == 0) {
    const bool version = exit.stdoutText == VersionLine() && exit.stderrText.empty();
    const bool help = exit.stdoutText.empty() && exit.stderrText == usage;
    FuzzRequire(version || help, "status 0 writes the version line or the usage text alone",
                [&] { return "stdout " + FuzzShow(exit.stdoutText) + "\nstderr " + FuzzShow(exit.stderrText); });
    return;
  }
  FuzzRequire(exit.status == 2, "an early exit has status 0 or 2", std::to_string(exit.status));
  FuzzRequire(exit.stdoutText.empty(), "an option error writes nothing to standard output");
  const std::string tail = "\n" + usage;
  FuzzRequire(exit.stderrText.size() > tail.size() && exit.stderrText.ends_with(tail),
              "an option error writes one line and then the usage text", [&] { return FuzzShow(exit.stderrText); });
  const std::string_view line(exit.stderrText.data(), exit.stderrText.size() - tail.size());
  FuzzRequire(StartsWithAny(line, {"flag provided but not defined: -", "flag needs an argument: -",
                                   "bad flag syntax: ", "invalid boolean value \""}),
              "the error line is one of the four option errors", [&] { return FuzzShow(line); });
}

// A text option's value is its default or came from the command line.
void CheckTextValue(const std::string& value, std::string_view fallback, const std::vector<std::string>& args) {
  if (value == fallback) return;
  for (const std::string& arg : args) {
    if (arg.find(value) != std::string::npos) return;
  }
  FuzzFail("a text option holds its default or a piece of an argument", FuzzShow(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv = SplitOnNul(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string program = argv.empty() ? "hopvane" : argv.front();
  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());

  const CommandLine outcome = ReadCommandLine(program, args);
  FuzzRequire(outcome == ReadCommandLine(program, args), "reading the same arguments twice agrees");

  if (const auto* exit = std::get_if<EarlyExit>(&outcome)) {
    CheckEarlyExit(*exit, UsageText(program));
    return 0;
  }
  const Options& options = std::get<Options>(outcome);
  FuzzRequire(!options.ShowVersion, "-v never reaches start-up");
  CheckTextValue(options.ConfigPath, "config.yaml", args);
  CheckTextValue(options.NodeName, "", args);
  CheckTextValue(options.ResultLogPath, "", args);
  return 0;
}
