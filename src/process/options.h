// The daemon's command line: its five options, the help option, the usage
// text and the version line. Reading the command line decides either the
// options start-up runs with, or that the process ends at once with a given
// status after writing given texts (help, an option error, the version).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

struct Options {
  std::string ConfigPath = "config.yaml";  // -c
  std::string NodeName;                    // -n, empty: keep the file's
  std::string ResultLogPath;               // -l, empty: the diagnostic log
  bool NoSkip = false;                     // -no-skip
  bool ShowVersion = false;                // -v
  bool operator==(const Options&) const = default;
};

// End the process with `status` after writing the two texts.
struct EarlyExit {
  int status = 0;
  std::string stdoutText;
  std::string stderrText;
  bool operator==(const EarlyExit&) const = default;
};

using CommandLine = std::variant<Options, EarlyExit>;

// Parses the arguments that follow the program name. The help option and
// option errors end here (usage text to standard error; status 0 or 2), and
// so does -v (the version line to standard output; status 0). `programPath`
// is the program as invoked, for the usage text's first line.
CommandLine ReadCommandLine(std::string_view programPath, std::span<const std::string> args);

// The usage text the help option and every option error print.
std::string UsageText(std::string_view programPath);

// "hopvane version: v" and CMake's project version, e.g. "hopvane version: v1.0.0\n".
std::string VersionLine();
