// The daemon's options on a FlagSet, and what the command line alone decides.
#include "process/options.h"

#include "process/flag_set.h"
#include "process/version.h"

namespace {

// Maps the command line to either a filled Options or an early exit with its status and texts. One
// helper registers the options for both parsing and the standalone usage text, so the two cannot
// drift apart.
constexpr int kStatusOptionError = 2;

// Registered in this order; the usage text sorts them by name.
FlagSet DaemonFlags(Options* options) {
  FlagSet flags;
  flags.AddText("c", &options->ConfigPath, "config file");
  flags.AddText("n", &options->NodeName, "node name");
  flags.AddText("l", &options->ResultLogPath, "mtr result log file");
  flags.AddSwitch("no-skip", &options->NoSkip, "no skip unknown src ip");
  flags.AddSwitch("v", &options->ShowVersion, "show version");
  return flags;
}

}  // namespace

CommandLine ReadCommandLine(std::string_view programPath, std::span<const std::string> args) {
  Options options;
  // The set keeps pointers into `options`, so parsing fills that local directly and it must
  // outlive `flags`.
  FlagSet flags = DaemonFlags(&options);
  FlagParse parse = flags.Parse(args);
  switch (parse.end) {
    case FlagParse::End::kHelp:
      return EarlyExit{0, "", flags.Usage(programPath)};
    case FlagParse::End::kError:
      return EarlyExit{kStatusOptionError, "", parse.errorLine + "\n" + flags.Usage(programPath)};
    case FlagParse::End::kParsed:
      break;
  }
  // Checked only after a successful parse, so a help request or an error in the same arguments
  // wins over -v.
  if (options.ShowVersion) return EarlyExit{0, VersionLine(), ""};
  return options;
}

std::string UsageText(std::string_view programPath) {
  Options unused;
  return DaemonFlags(&unused).Usage(programPath);
}

std::string VersionLine() { return "hopvane version: " + std::string(kVersion) + "\n"; }
