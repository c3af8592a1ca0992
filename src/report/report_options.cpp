/*
 * Turns the arguments into either filled options or an exit with a status and a text; nothing is
 * printed here, the caller does that. One pass from left to right consumes the leading options,
 * and the first argument it leaves starts the file list. What depends on the whole line, a file
 * being given and the two bounds being in order, is checked after that pass. Errors go through one
 * helper, which puts the usage after the error line.
 */
#include "report/report_options.h"

#include "process/flag_set.h"

namespace {

constexpr char kProgram[] = "hopvane-report: ";

ReportExit Failure(std::string_view programPath, const std::string& line) {
  return ReportExit{2, kProgram + line + "\n" + ReportUsage(programPath)};
}

// Reads a window bound; an error line when it is no timestamp.
std::optional<std::string> ReadBound(std::string_view name, const std::string& text,
                                     std::optional<WallSeconds>* bound) {
  *bound = ParseWallTime(text);
  if (*bound) return std::nullopt;
  return "invalid value " + QuoteText(text) + " for -" + std::string(name) + ": want YYYY-MM-DD HH:MM:SS";
}

}  // namespace

std::string ReportUsage(std::string_view programPath) {
  return "Usage: " + std::string(programPath) +
         " [-o FILE] [-target NAME]... [-since TIME] [-until TIME] RESULT_FILE...\n"
         "  -o FILE        write the page to FILE (default: standard output)\n"
         "  -target NAME   only paths whose target node or destination address is NAME; may be repeated\n"
         "  -since TIME    only reports from TIME on, \"YYYY-MM-DD HH:MM:SS\" in the reports' local time\n"
         "  -until TIME    only reports up to TIME, in the same form\n"
         "  RESULT_FILE    a result file, plain or gzip-compressed (rotated files too), or a directory of them (the "
         "files of several nodes); - reads standard input\n";
}

std::variant<ReportOptions, ReportExit> ReadReportCommandLine(std::string_view programPath,
                                                              std::span<const std::string> args) {
  ReportOptions options;
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // Not advancing `next` here keeps the argument as the first file; an empty argument ends the
    // options too.
    if (arg.size() < 2 || arg[0] != '-') break;  // a file, or "-" for standard input
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++next;  // "--" ends the options
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // With "---o" two dashes are cut and "-o" is left, which is refused here, as is "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return Failure(programPath, "bad flag syntax: " + arg);
    ++next;
    // Help is matched before a value is split off, so "-h=1" ends as an undefined flag. It returns
    // at once, so later arguments are not checked.
    if (name == "h" || name == "help") return ReportExit{0, ReportUsage(programPath)};

    // Stays unset unless "=" was given: "-o=" has an empty value, while "-o" takes the next
    // argument.
    std::optional<std::string> value;
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      value = std::string(name.substr(equals + 1));
      name = name.substr(0, equals);
    }
    if (name != "o" && name != "target" && name != "since" && name != "until") {
      return Failure(programPath, "flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (next == args.size()) return Failure(programPath, "flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like: "-o -target" names a file "-target".
      value = args[next++];
    }
    if (name == "o") {
      options.outputPath = *value;
    } else if (name == "target") {
      options.selection.targets.push_back(*value);
    } else {
      // When a bound is repeated the last one wins, in both its text and its number.
      const bool since = name == "since";
      (since ? options.sinceText : options.untilText) = *value;
      auto error = ReadBound(name, *value, since ? &options.selection.since : &options.selection.until);
      if (error) return Failure(programPath, *error);
    }
  }
  options.files.assign(args.begin() + static_cast<long>(next), args.end());
  if (options.files.empty()) return Failure(programPath, "no result file given");
  // Equal bounds pass and select a single second; a missing bound leaves its side open.
  if (options.selection.since && options.selection.until && *options.selection.since > *options.selection.until) {
    return Failure(programPath, "-since is later than -until");
  }
  return options;
}
