// The real daemon binary run by an end-to-end test: its configuration file
// and result file in a directory of the test's, the command that starts it
// (possibly wrapped, e.g. in "ip netns exec" or setpriv), and what it shows
// from outside: diagnostic-log entries, result lines, whether a signal is
// still pending.
//
//   DaemonUnderTest daemon(dir);
//   daemon.WriteConfig("interval: 1\n...");
//   ASSERT_TRUE(daemon.Start(net.ExecArgv("src", daemon.Argv())).ok());
//   ASSERT_TRUE(daemon.WaitForEntry("Start Server"));
//
// The child runs without the proxy variables of the test's environment, so
// target API requests go straight to the test's server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "support/subprocess.h"

class DaemonUnderTest {
 public:
  // Generous bound for anything the daemon is waited for.
  static constexpr std::chrono::seconds kPatience{60};

  // `dir` holds config.yaml and result.log; it must exist.
  explicit DaemonUnderTest(std::string dir);
  ~DaemonUnderTest();

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string ConfigPath() const { return Path("config.yaml"); }
  std::string ResultPath() const { return Path("result.log"); }

  // Replaces config.yaml in one step (written aside and renamed), so a
  // reload never reads half a file.
  void WriteConfig(const std::string& yaml) const;

  // The daemon's argv: the binary, -c config.yaml, -l result.log, then
  // `extra` (a later "-l=" switches to the diagnostic-log sink).
  std::vector<std::string> Argv(const std::vector<std::string>& extra = {}) const;

  // Starts `argv` in the background (Argv(), possibly wrapped).
  Status Start(const std::vector<std::string>& argv);

  Subprocess& process() { return *process_; }
  // The process id; the daemon's own when the wrappers exec it in place.
  pid_t pid() const;
  Status Signal(int signal);
  SubprocessResult Wait(std::chrono::milliseconds timeout = kPatience);

  // The log entries so far without their date prefix. An entry that lacks
  // the prefix fails the current test.
  std::vector<std::string> Entries();
  // Waits until `done` holds for the entries (or the daemon ended, or the
  // bound passed); returns whether it held.
  bool WaitForEntries(const std::function<bool(const std::vector<std::string>&)>& done,
                      std::chrono::milliseconds timeout = kPatience);
  // Waits until `entry` has been logged at least `times` times.
  bool WaitForEntry(const std::string& entry, size_t times = 1, std::chrono::milliseconds timeout = kPatience);

  // The whole result lines of `path` (default: result.log) parsed as JSON;
  // a line that is not a JSON object fails the current test. A last line
  // without its newline is left out: it may still be on its way.
  std::vector<nlohmann::json> Reports(const std::string& path = "") const;
  // Waits until result.log holds at least `count` lines.
  // Reads the daemon's log meanwhile (PassTime).
  std::vector<nlohmann::json> WaitForReports(size_t count, std::chrono::milliseconds timeout = kPatience);
  // Lets `wait` pass while reading what the daemon logs: a test that waits
  // without reading would let the log pipe fill, and a daemon with
  // thousands of runs then stalls on its next entry.
  void PassTime(std::chrono::milliseconds wait);

  // Waits until the signal loop has taken over SIGHUP and SIGINT, which no
  // log entry shows: a thread of the daemon waits for them (sigwaitinfo).
  // Before that they end the process by their default action.
  bool WaitUntilSignalLoopReady(std::chrono::milliseconds timeout = kPatience) const;
  // Waits until no signal is pending for the process as a whole, i.e. its
  // signal receiver has taken every signal sent so far.
  bool WaitUntilNoSignalPending(std::chrono::milliseconds timeout = kPatience) const;

 private:
  std::string dir_;
  std::unique_ptr<Subprocess> process_;
};

// Entries of the measurement tasks ("Start Mtr from ..." and report lines
// on the diagnostic-log sink), which may come at any time.
bool IsMeasurementEntry(const std::string& entry);

// The entries strictly between the `nth` (0-based) occurrence of `first`
// and the next `last` after it, measurement entries left out. Empty when
// there is no such pair.
std::vector<std::string> EntriesBetween(const std::vector<std::string>& entries, const std::string& first,
                                        const std::string& last, size_t nth = 0);

// `entries` without "Stop Server" and "Stop Target Syncer", which the tasks
// log at a stop only if they get to run before the process ends.
std::vector<std::string> WithoutTaskStopEntries(std::vector<std::string> entries);

size_t CountEntries(const std::vector<std::string>& entries, const std::string& entry);

// Opens the FIFO at `path` for writing as soon as a reader has it open
// (without blocking on a reader that never comes), writes `text` and
// closes it, which ends the reader's file. Fails past `timeout`.
Status FeedFifo(const std::string& path, const std::string& text,
                std::chrono::milliseconds timeout = DaemonUnderTest::kPatience);

// The text of `path`; empty when it cannot be read.
std::string ReadTextFile(const std::string& path);

// The "Host" of every hop of a result line, in hop order.
std::vector<std::string> HopHostsOf(const nlohmann::json& report);

// A result line's "Timestamp" ("YYYY-MM-DD HH:MM:SS", local time) in
// seconds since the epoch; -1 when it does not parse.
std::time_t ParseResultTimestamp(const std::string& text);
