// hopvane-report's command line:
//   hopvane-report [-o FILE] [-target NAME]... [-since TIME] [-until TIME] RESULT_FILE...
// Options in the syntax of the daemon's own (one or two dashes, the value
// attached with "=" or as the next argument); they end at the first
// non-option, a lone "-" (standard input) or "--". -target may be repeated.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "report/path_history.h"

struct ReportOptions {
  std::string outputPath;  // -o; empty: standard output
  ReportSelection selection;
  std::string sinceText;  // as given
  std::string untilText;
  std::vector<std::string> files;  // at least one
};

// The process ends at once: usage after -h (status 0) or an error line and
// the usage (status 2).
struct ReportExit {
  int status = 0;
  std::string stderrText;
};

// Error lines, each after "hopvane-report: ":
//   "flag provided but not defined: -x", "flag needs an argument: -o",
//   "bad flag syntax: ---o",
//   "invalid value \"T\" for -since: want YYYY-MM-DD HH:MM:SS" (and -until),
//   "-since is later than -until", "no result file given".
std::variant<ReportOptions, ReportExit> ReadReportCommandLine(std::string_view programPath,
                                                              std::span<const std::string> args);

std::string ReportUsage(std::string_view programPath);
