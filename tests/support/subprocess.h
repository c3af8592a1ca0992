// Running another program from a test: the daemon binary end to end, or a
// tool such as ip or mtr. The child gets standard input from /dev/null, its
// own process group, an empty signal mask and default signal dispositions;
// its standard output and standard error are captured through pipes.
//
// RunSubprocess runs a program to its end (or kills it at a deadline).
// Subprocess::Start leaves it running in the background: read its stderr so
// far, wait until a text shows up there, send it signals, and wait for it.
// A background child still running when its Subprocess is destroyed is
// killed together with its process group, and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

struct SubprocessOptions {
  // argv[0] is also the program to run, searched in PATH when it holds no
  // slash, unless `executable` names the file to run instead.
  std::vector<std::string> argv;
  std::string executable;
  // Empty: the test's own working directory.
  std::string workingDir;
  // "NAME=value" entries; nullopt passes the test's own environment.
  std::optional<std::vector<std::string>> environment;
  // RunSubprocess kills the child (SIGKILL, whole process group) when it has
  // not ended by then.
  std::chrono::milliseconds timeout{30000};
};

struct SubprocessResult {
  std::string stdoutText;
  std::string stderrText;
  int exitStatus = -1;  // -1 when ended by a signal
  int termSignal = 0;   // 0 when it exited
  bool timedOut = false;

  bool ExitedWith(int status) const { return termSignal == 0 && exitStatus == status; }
  // "exit 2", "signal 9", for assertion messages.
  std::string Describe() const;
};

// The test's environment with `set` entries ("NAME=value") replacing or
// adding variables and `unset` names removed.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set,
                                         const std::vector<std::string>& unset = {});

// Runs the program to its end. Fails only when it cannot be started (no such
// program, no working directory, no fork); what the program itself does is
// in the result.
Result<SubprocessResult> RunSubprocess(const SubprocessOptions& options);

class Subprocess {
 public:
  static Result<std::unique_ptr<Subprocess>> Start(const SubprocessOptions& options);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }

  // All the child wrote so far (reads what is waiting, never blocks).
  const std::string& StdoutSoFar();
  const std::string& StderrSoFar();

  // Reads standard error until `done` holds for all of it, the child ends
  // (and the rest is read), or `timeout` passes. Returns whether `done` held.
  bool WaitForStderr(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout);
  bool WaitForStderrContaining(std::string_view text, std::chrono::milliseconds timeout);

  // Sends `signal` to the child itself (not its group). Fails once reaped.
  Status Signal(int signal);

  // Waits until the child has ended, reading its output all along; past
  // `timeout` it kills the process group and reports timedOut. The result
  // holds the whole output, from the start.
  SubprocessResult Wait(std::chrono::milliseconds timeout);

  // Whether the child has ended (reaps it if so).
  bool Ended();

 private:
  struct Token {
    explicit Token() = default;
  };

 public:
  // Use Start.
  Subprocess(Token, pid_t pid, UniqueFd stdoutFd, UniqueFd stderrFd);

 private:
  // Reads whatever is waiting on the pipes; waits up to `wait` for some.
  void Pump(std::chrono::milliseconds wait);
  bool Reap(bool block);
  void KillGroup();

  pid_t pid_;
  UniqueFd stdoutFd_;  // invalid once the child closed its end
  UniqueFd stderrFd_;
  std::string stdout_;
  std::string stderr_;
  bool reaped_ = false;
  int waitStatus_ = 0;
};
