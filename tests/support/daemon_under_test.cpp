// Running the daemon binary and reading what it shows from outside.
#include "support/daemon_under_test.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <regex>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::vector<std::string> kProxyVariables = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// "YYYY/MM/DD HH:MM:SS " before every message.
const std::regex& DatePrefix() {
  // A function-local static, so the regex is compiled once and not for every log line on every
  // poll.
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return prefix;
}

// Parses the whole text on each call and keeps no position, so it can be run again as the log
// grows. Entries() passes true for failOnBadPrefix; WaitForEntries() passes false, since it would
// otherwise report the same bad line on every poll. Such a line is kept whole either way.
std::vector<std::string> ParseEntries(const std::string& text, bool failOnBadPrefix) {
  std::vector<std::string> entries;
  size_t start = 0;
  // Only whole lines: the last one may still be on its way.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    std::smatch match;
    if (std::regex_search(line, match, DatePrefix())) {
      // The match starts at the line's first character, so its length is the count to cut: 20,
      // which turns "2024/01/02 03:04:05 Start Server" into "Start Server".
      entries.push_back(line.substr(match.length(0)));
    } else {
      if (failOnBadPrefix) ADD_FAILURE() << "log line without date prefix: " << line;
      entries.push_back(line);
    }
  }
  return entries;
}

// Polls the signal mask `field` ("SigBlk", "ShdPnd") of a /proc status file
// until `done` holds for it; false once the file is gone or past `timeout`.
bool WaitForSignalMask(const std::string& statusPath, const std::string& field,
                       const std::function<bool(uint64_t)>& done, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // A file that cannot be read gives empty text: no line matches, and polling goes on until the
    // deadline.
    std::istringstream lines(ReadTextFile(statusPath));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(field + ":")) continue;
      // The mask is hexadecimal, with signal n at bit n-1: SIGHUP (1) and SIGINT (2) together read
      // as 3. stoull skips the tab after the colon.
      if (done(std::stoull(line.substr(field.size() + 1), nullptr, 16))) return true;
    }
    // Checked after the look at the file, so even a zero timeout looks once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

DaemonUnderTest::DaemonUnderTest(std::string dir) : dir_(std::move(dir)) {}

DaemonUnderTest::~DaemonUnderTest() = default;

void DaemonUnderTest::WriteConfig(const std::string& yaml) const {
  // In the same directory as the target, so the rename stays within one file system and replaces
  // the file atomically.
  const std::string aside = ConfigPath() + ".new";
  {
    // The inner block closes the stream, and so flushes it, before the rename; otherwise the new
    // name could show a file still without its text.
    std::ofstream out(aside, std::ios::trunc);
    out << yaml;
  }
  std::filesystem::rename(aside, ConfigPath());
}

std::vector<std::string> DaemonUnderTest::Argv(const std::vector<std::string>& extra) const {
  std::vector<std::string> argv = {HOPVANE_BINARY, "-c", ConfigPath(), "-l", ResultPath()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// Replaces process_ only on success: after a failed first start pid() still gives -1 and Entries()
// is empty. Success does not mean that the daemon is ready; the Wait functions tell that.
Status DaemonUnderTest::Start(const std::vector<std::string>& argv) {
  SubprocessOptions options;
  options.argv = argv;
  options.environment = EnvironmentWith({}, kProxyVariables);
  Result<std::unique_ptr<Subprocess>> started = Subprocess::Start(options);
  if (!started.ok()) return started.error();
  process_ = std::move(started.value());
  return Status::Ok();
}

// With -1 the /proc paths built from it do not exist, so both signal waits run to their timeout
// and return false.
pid_t DaemonUnderTest::pid() const { return process_ ? process_->pid() : -1; }

Status DaemonUnderTest::Signal(int signal) {
  if (!process_) return Error("daemon not started");
  return process_->Signal(signal);
}

// Needs a successful Start() first, as process() does: there is no check for a null process_ here.
SubprocessResult DaemonUnderTest::Wait(std::chrono::milliseconds timeout) { return process_->Wait(timeout); }

std::vector<std::string> DaemonUnderTest::Entries() {
  if (!process_) return {};
  return ParseEntries(process_->StderrSoFar(), true);
}

bool DaemonUnderTest::WaitForEntries(const std::function<bool(const std::vector<std::string>&)>& done,
                                     std::chrono::milliseconds timeout) {
  if (!process_) return false;
  // `done` gets all entries since the start each time, not just the new ones, so it must not add
  // up counts across calls.
  return process_->WaitForStderr([&](const std::string& text) { return done(ParseEntries(text, false)); }, timeout);
}

// Compares whole entries and counts over the entire log. To wait for a second occurrence, pass 2
// for `times`, even if the first was already waited for.
bool DaemonUnderTest::WaitForEntry(const std::string& entry, size_t times, std::chrono::milliseconds timeout) {
  return WaitForEntries([&](const std::vector<std::string>& entries) { return CountEntries(entries, entry) >= times; },
                        timeout);
}

std::vector<nlohmann::json> DaemonUnderTest::Reports(const std::string& path) const {
  std::ifstream in(path.empty() ? ResultPath() : path);
  std::vector<nlohmann::json> reports;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    // The false turns off exceptions: a malformed line gives a discarded value, which is no object
    // and so fails the check below. It is still added, so that an index in the result matches the
    // line's index in the file.
    nlohmann::json report = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    EXPECT_TRUE(report.is_object()) << "not a whole report line: " << text.substr(start, end - start);
    reports.push_back(std::move(report));
  }
  // What follows the last newline may be a line still being written.
  return reports;
}

std::vector<nlohmann::json> DaemonUnderTest::WaitForReports(size_t count, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // Count newlines first: a line may be on its way.
    std::string text = ReadTextFile(ResultPath());
    // At the deadline it returns what is there, perhaps fewer than `count`, so callers check the
    // size. The file is read afresh for the result, which may therefore also hold more.
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= count || Clock::now() >= deadline) {
      return Reports();
    }
    PassTime(20ms);
  }
}

void DaemonUnderTest::PassTime(std::chrono::milliseconds wait) {
  // Once the daemon ended its log is read to the end: a plain sleep then.
  if (!process_ || process_->Ended()) {
    std::this_thread::sleep_for(wait);
    return;
  }
  // The predicate never holds, so this lasts for the whole `wait` unless the daemon ends, and the
  // log is read all the while.
  process_->WaitForStderr([](const std::string&) { return false; }, wait);
}

bool DaemonUnderTest::WaitUntilSignalLoopReady(std::chrono::milliseconds timeout) const {
  const std::string tasks = "/proc/" + std::to_string(pid()) + "/task";
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // The main thread blocks the signals for good before it starts the
    // thread that waits for them, so that thread's wait is the sign. (The
    // main thread's mask alone is not: it also blocks them for a moment
    // whenever it starts a task.)
    std::error_code ignored;
    // With an error code, a missing task directory gives an empty loop instead of an exception.
    for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
      std::string call = ReadTextFile(task.path().string() + "/syscall");
      // The file starts with the number of the system call the thread is blocked in, and
      // sigwaitinfo ends up in rt_sigtimedwait. The space after the number keeps a longer number
      // with the same first digits from matching.
      if (call.starts_with(std::to_string(SYS_rt_sigtimedwait) + " ")) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

bool DaemonUnderTest::WaitUntilNoSignalPending(std::chrono::milliseconds timeout) const {
  // ShdPnd holds the signals sent to the process, as opposed to a single thread. Zero means that
  // they were taken, not that the daemon has finished acting on them.
  return WaitForSignalMask(
      "/proc/" + std::to_string(pid()) + "/status", "ShdPnd", [](uint64_t pending) { return pending == 0; }, timeout);
}

bool IsMeasurementEntry(const std::string& entry) {
  return entry.starts_with("Start Mtr from ") || entry.starts_with("{");
}

std::vector<std::string> EntriesBetween(const std::vector<std::string>& entries, const std::string& first,
                                        const std::string& last, size_t nth) {
  auto begin = entries.begin();
  // Stepping past each match lets find reach the next one. In A x B A y B, with first A, last B
  // and nth 1, the search stops at index 0, then at index 3, and the result is y.
  for (size_t seen = 0;; ++seen) {
    begin = std::find(begin, entries.end(), first);
    if (begin == entries.end()) return {};
    if (seen == nth) break;
    ++begin;
  }
  // Starts behind `first`, so `first` and `last` may be the same text: the pair is then two
  // successive occurrences.
  auto end = std::find(begin + 1, entries.end(), last);
  if (end == entries.end()) return {};
  std::vector<std::string> between;
  std::copy_if(begin + 1, end, std::back_inserter(between),
               [](const std::string& entry) { return !IsMeasurementEntry(entry); });
  return between;
}

std::vector<std::string> WithoutTaskStopEntries(std::vector<std::string> entries) {
  std::erase_if(entries,
                [](const std::string& entry) { return entry == "Stop Server" || entry == "Stop Target Syncer"; });
  return entries;
}

size_t CountEntries(const std::vector<std::string>& entries, const std::string& entry) {
  return static_cast<size_t>(std::count(entries.begin(), entries.end(), entry));
}

Status FeedFifo(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  UniqueFd fifo;
  for (;;) {
    // Without a reader a non-blocking open for writing fails with ENXIO.
    fifo.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (fifo.valid()) break;
    // Only a missing reader is worth waiting for; other errors, such as a path that does not
    // exist, fail at once.
    if (errno != ENXIO) return FileError("open", path, errno);
    if (Clock::now() >= deadline) return Error("no reader opened " + path);
    std::this_thread::sleep_for(5ms);
  }
  ::fcntl(fifo.get(), F_SETFL, 0);
  // The flags were cleared above, so writes block when the pipe is full instead of failing with
  // EAGAIN. One write may take only part of the text; the rest goes in the next round.
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fifo.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("write", path, errno);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

std::string ReadTextFile(const std::string& path) {
  // Reads until the end, not by file size, because files under /proc report a size of 0.
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> HopHostsOf(const nlohmann::json& report) {
  std::vector<std::string> hosts;
  // The report must have "Hops", and each hop a "Host" string: operator[] on a const json requires
  // the key to exist.
  for (const nlohmann::json& hop : report["Hops"]) hosts.push_back(hop["Host"]);
  return hosts;
}

std::time_t ParseResultTimestamp(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  if (in.fail()) return -1;
  tm.tm_isdst = -1;  // the daemon writes local time, summer or not
  // mktime takes the fields as local time, so the test has to run in the daemon's time zone for
  // the seconds to be comparable.
  return std::mktime(&tm);
}
