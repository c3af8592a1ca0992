#include "report/report_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "report/html_page.h"
#include "report/line_reader.h"
#include "report/link_ranking.h"
#include "report/path_history.h"
#include "report/report_line.h"
#include "report/report_options.h"

namespace {

// Lines not reports are each named up to this many times, then only counted.
constexpr size_t kNamedBadLines = 5;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

void Say(std::FILE* err, const std::string& line) { std::fprintf(err, "hopvane-report: %s\n", line.c_str()); }

// Writes the page next to `path` and renames it into place, so a reader
// (a web server, a browser reloading) never sees half a page. The
// temporary file gets a fresh name of its own (mkostemp, O_EXCL): the output
// directory may be shared, and a fixed name could be a link planted there
// to make us overwrite another file.
Status WritePage(const std::string& path, const std::string& page) {
  const std::string pattern = path + ".tmp.XXXXXX";
  std::string temporary = pattern;  // mkostemp fills in the X's, even when it fails
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return FileError("open", pattern, errno);
  // mkostemp makes it 0600; a page is for others (a web server) to read.
  if (::fchmod(fd.get(), 0644) != 0) {
    const int reason = errno;
    ::unlink(temporary.c_str());
    return FileError("open", temporary, reason);
  }
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd.get(), "w"));
  if (!file) {
    const int reason = errno;
    ::unlink(temporary.c_str());
    return FileError("open", temporary, reason);
  }
  fd.release();  // fclose closes it now
  const bool written = std::fwrite(page.data(), 1, page.size(), file.get()) == page.size();
  const int writeErrno = errno;
  if (!written || std::fclose(file.release()) != 0) {
    const int reason = written ? errno : writeErrno;
    ::unlink(temporary.c_str());
    return FileError("write", temporary, reason);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int reason = errno;
    ::unlink(temporary.c_str());
    return FileError("rename", temporary, reason);
  }
  return Status::Ok();
}

// A directory given as a result file stands for the regular files in it (a
// fleet's result files gathered in one place, one or more per node), in
// name order; what else it holds (links, subdirectories) is passed over,
// as a named link would be refused. Names of files are kept as given.
Status ExpandDirectories(const std::vector<std::string>& given, std::vector<std::string>* files) {
  for (const std::string& name : given) {
    struct stat info {};
    if (name == "-" || ::lstat(name.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      files->push_back(name);  // ReadLines says what is wrong with it
      continue;
    }
    std::error_code error;
    std::vector<std::string> inside;
    for (const auto& entry : std::filesystem::directory_iterator(name, error)) {
      if (entry.is_regular_file(error) && !entry.is_symlink(error)) inside.push_back(entry.path().string());
    }
    if (error) return FileError("open", name, error.value());
    std::sort(inside.begin(), inside.end());
    files->insert(files->end(), inside.begin(), inside.end());
  }
  return Status::Ok();
}

}  // namespace

int RunReportProgram(std::string_view programPath, std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  auto commandLine = ReadReportCommandLine(programPath, args);
  if (auto* exit = std::get_if<ReportExit>(&commandLine)) {
    std::fputs(exit->stderrText.c_str(), err);
    return exit->status;
  }
  ReportOptions& options = std::get<ReportOptions>(commandLine);

  std::vector<std::string> files;
  if (Status expanded = ExpandDirectories(options.files, &files); !expanded.ok()) {
    Say(err, expanded.message());
    return 2;
  }
  ReportCollector collector(options.selection);
  LinkCollector links;
  size_t reportsRead = 0, skipped = 0;
  const ReadLimits limits;
  for (const std::string& file : files) {
    size_t lineNumber = 0;
    const auto skip = [&](const std::string& reason) {
      if (++skipped <= kNamedBadLines) {
        Say(err, file + ":" + std::to_string(lineNumber) + ": not a report (" + reason + ")");
      }
    };
    Status read = ReadLines(
        file,
        [&](std::string_view line) {
          ++lineNumber;
          Result<DecodedReport> decoded = DecodeReportLine(line);
          if (!decoded.ok()) return skip(decoded.error().message());
          ++reportsRead;
          if (options.selection.Takes(decoded.value())) links.Add(decoded.value());
          collector.Add(std::move(decoded.value()));
        },
        [&] {
          ++lineNumber;
          skip("longer than " + std::to_string(limits.maxLineBytes) + " bytes");
        },
        limits);
    if (!read.ok()) {
      Say(err, read.message());
      return 2;
    }
  }
  if (skipped > 0) Say(err, "skipped " + std::to_string(skipped) + " lines that are not reports");
  if (reportsRead == 0) {
    Say(err, "no reports read");
    return 2;
  }
  if (collector.taken() == 0) {
    Say(err, "none of the " + std::to_string(reportsRead) + " reports is selected by -target, -since and -until");
    return 2;
  }

  PageFacts facts;
  facts.sinceText = options.sinceText;
  facts.untilText = options.untilText;
  facts.reports = collector.taken();
  facts.links = links.Ranked();
  const std::string page = RenderReportPage(collector.Finish(), facts);
  if (options.outputPath.empty()) {
    if (std::fwrite(page.data(), 1, page.size(), out) != page.size() || std::fflush(out) != 0) {
      Say(err, FileError("write", "standard output", errno).message());
      return 2;
    }
    return 0;
  }
  Status written = WritePage(options.outputPath, page);
  if (!written.ok()) {
    Say(err, written.message());
    return 2;
  }
  return 0;
}
