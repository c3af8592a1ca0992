// fork/exec with captured output. Everything the child needs is prepared
// before fork, so that between fork and exec it only makes
// async-signal-safe calls (the test process has other threads).
#include "support/subprocess.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"

// Starts a program, collects its two output streams in memory and reaps it. Start resolves the
// program, prepares the argument and environment arrays, forks, and hands out a Subprocess only
// once the exec has succeeded; a failure before that comes back through a third pipe. From then on
// Pump is the only reader of the output pipes and Reap the only place that records the exit
// status. The waiting methods alternate the two until the child ends or a deadline passes. No
// thread works in the background, so output is drained only while one of these methods runs.
extern char** environ;

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The longest single wait in the waiting loops. The child's end is found by polling waitpid, so an
// exit that wakes no pipe, because a grandchild still holds the write ends, is noticed about 20 ms
// later at most.
constexpr milliseconds kPollSlice{20};

// What the child reports through its close-on-exec pipe when it fails
// before exec; an exec that succeeds closes the pipe with nothing written.
struct ChildFailure {
  int stage;  // 0 stdin, 1 working directory, 2 exec
  int errnum;
};

// The regular-file test is needed because access() with X_OK also accepts a directory, where that
// bit means search permission.
bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Searched in the parent because execve itself does not look at PATH. A name with a slash is
// returned unchecked, so a missing file shows up later as an exec failure. With PATH "/a::/b" the
// program "ip" is tried as /a/ip, ./ip and /b/ip, an empty entry meaning the current directory.
Result<std::string> ResolveProgram(const std::string& program) {
  if (program.empty()) return Error("no program given");
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Error("program not found in PATH: " + program);
}

// The pointers lead into `texts`, which must stay alive and unchanged until the exec; the final
// nullptr is the terminator execve requires.
std::vector<char*> PointerArray(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Close-on-exec is set as the pipe is created, so a program that another thread starts meanwhile
// does not inherit an end and hold the pipe open. The copies that dup2 makes in the child do not
// carry the flag.
Status MakePipe(UniqueFd* readEnd, UniqueFd* writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return FileError("pipe", "", errno);
  readEnd->reset(fds[0]);
  writeEnd->reset(fds[1]);
  return Status::Ok();
}

// errno is saved before write can change it. _exit skips the atexit handlers and stdio buffers
// copied from the test process, which must not run or be flushed twice.
[[noreturn]] void WriteFailureAndExit(int fd, int stage) {
  ChildFailure failure{stage, errno};
  ssize_t ignored = ::write(fd, &failure, sizeof failure);
  (void)ignored;
  _exit(127);
}

// Runs in the child between fork and exec.
[[noreturn]] void ExecChild(const char* file, char* const* argv, char* const* envp, const char* workingDir,
                            int stdoutFd, int stderrFd, int failureFd) {
  ::setpgid(0, 0);
  // The signal mask and ignored signals survive an exec, so without this reset a test that ignores
  // SIGPIPE would pass that on to the program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  // SIGKILL and SIGSTOP refuse the change; the result is not looked at, so the loop just goes on.
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &defaults, nullptr);

  int devNull = ::open("/dev/null", O_RDONLY);
  if (devNull < 0) WriteFailureAndExit(failureFd, 0);
  ::dup2(devNull, STDIN_FILENO);
  ::dup2(stdoutFd, STDOUT_FILENO);
  ::dup2(stderrFd, STDERR_FILENO);
  // Nothing else of the test process leaks into the child.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  // The descriptors above 2 were only marked close-on-exec, not closed, so failureFd can still
  // carry the two reports below.
  if (workingDir[0] != '\0' && ::chdir(workingDir) != 0) WriteFailureAndExit(failureFd, 1);
  ::execve(file, argv, envp);
  WriteFailureAndExit(failureFd, 2);
}

}  // namespace

std::string SubprocessResult::Describe() const {
  std::string text = termSignal != 0 ? "signal " + std::to_string(termSignal) : "exit " + std::to_string(exitStatus);
  // A run killed at its deadline reads "signal 9 (timed out)".
  if (timedOut) text += " (timed out)";
  return text;
}

// Entries are matched by the name before the first '=', so "PATH=/x" in `set` drops the inherited
// PATH and is appended at the end. `unset` filters only inherited entries: a name in both lists
// stays, with the value from `set`.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set, const std::vector<std::string>& unset) {
  const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view name = nameOf(*entry);
    bool replaced = std::any_of(set.begin(), set.end(), [&](const std::string& s) { return nameOf(s) == name; });
    bool removed = std::find(unset.begin(), unset.end(), name) != unset.end();
    if (!replaced && !removed) result.emplace_back(*entry);
  }
  result.insert(result.end(), set.begin(), set.end());
  return result;
}

Result<SubprocessResult> RunSubprocess(const SubprocessOptions& options) {
  Result<std::unique_ptr<Subprocess>> child = Subprocess::Start(options);
  if (!child.ok()) return child.error();
  return child.value()->Wait(options.timeout);
}

Result<std::unique_ptr<Subprocess>> Subprocess::Start(const SubprocessOptions& options) {
  if (options.argv.empty()) return Error("empty argv");
  Result<std::string> file = ResolveProgram(options.executable.empty() ? options.argv[0] : options.executable);
  if (!file.ok()) return file.error();

  // Mutable copies, since execve takes char* and the options are const. They live until Start
  // returns, so the pointer arrays are valid at the fork.
  std::vector<std::string> argvTexts = options.argv;
  std::vector<std::string> envTexts = options.environment ? *options.environment : EnvironmentWith({});
  std::vector<char*> argv = PointerArray(argvTexts);
  std::vector<char*> envp = PointerArray(envTexts);

  UniqueFd stdoutRead, stdoutWrite, stderrRead, stderrWrite, failureRead, failureWrite;
  for (auto [readEnd, writeEnd] : {std::pair{&stdoutRead, &stdoutWrite}, std::pair{&stderrRead, &stderrWrite},
                                   std::pair{&failureRead, &failureWrite}}) {
    if (Status made = MakePipe(readEnd, writeEnd); !made.ok()) return made.error();
  }

  pid_t pid = ::fork();
  if (pid < 0) return FileError("fork", file.value(), errno);
  if (pid == 0) {
    ExecChild(file.value().c_str(), argv.data(), envp.data(), options.workingDir.c_str(), stdoutWrite.get(),
              stderrWrite.get(), failureWrite.get());
  }
  ::setpgid(pid, pid);  // also done by the child; whichever runs first wins
  // A pipe reaches end of file only when its last writer is gone. If the parent kept failureWrite,
  // the read below would hang after a successful exec; the other two would keep the output streams
  // from ending.
  stdoutWrite.reset();
  stderrWrite.reset();
  failureWrite.reset();

  ChildFailure failure{};
  ssize_t n;
  // Blocks until the exec is decided: success closes the last write end and gives 0, failure
  // delivers a ChildFailure.
  do {
    n = ::read(failureRead.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status;
    // No Subprocess will exist to reap this child, so it is collected here; its exit status is
    // dropped in favour of the reported errno.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    static constexpr const char* kStage[] = {"open /dev/null", "chdir", "exec"};
    std::string target = failure.stage == 1 ? options.workingDir : failure.stage == 2 ? file.value() : "";
    return FileError(kStage[std::clamp(failure.stage, 0, 2)], target, failure.errnum);
  }

  ::fcntl(stdoutRead.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(stderrRead.get(), F_SETFL, O_NONBLOCK);
  return std::make_unique<Subprocess>(Token{}, pid, std::move(stdoutRead), std::move(stderrRead));
}

Subprocess::Subprocess(Token, pid_t pid, UniqueFd stdoutFd, UniqueFd stderrFd)
    : pid_(pid), stdoutFd_(std::move(stdoutFd)), stderrFd_(std::move(stderrFd)) {}

// The kill has to come first, as the blocking reap would otherwise last as long as the child does.
Subprocess::~Subprocess() {
  if (!reaped_) {
    KillGroup();
    Reap(true);
  }
}

void Subprocess::Pump(milliseconds wait) {
  struct Stream {
    UniqueFd* fd;
    std::string* text;
  };
  Stream streams[] = {{&stdoutFd_, &stdout_}, {&stderrFd_, &stderr_}};
  pollfd fds[2];
  nfds_t count = 0;
  for (const Stream& stream : streams) {
    if (stream.fd->valid()) fds[count++] = pollfd{stream.fd->get(), POLLIN, 0};
  }
  // With both pipes closed the wait becomes a plain sleep. Returning at once would make the
  // waiting loops spin while a child that closed its outputs runs on.
  if (count == 0) {
    if (wait.count() > 0) ::poll(nullptr, 0, static_cast<int>(wait.count()));
    return;
  }
  if (::poll(fds, count, static_cast<int>(wait.count())) <= 0) return;
  // Both streams are read, whichever woke poll; they are non-blocking, so a silent one just gives
  // EAGAIN.
  for (const Stream& stream : streams) {
    if (!stream.fd->valid()) continue;
    char buffer[8192];
    while (true) {
      ssize_t n = ::read(stream.fd->get(), buffer, sizeof buffer);
      if (n > 0) {
        stream.text->append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // End of file or a real error closes our end, while EAGAIN leaves it open for the next call.
      if (n == 0 || errno != EAGAIN) stream.fd->reset();
      break;
    }
  }
}

// Once reaped, the pid may be given to another process, so waitpid is not called again. A
// non-blocking call on a running child gets 0 and leaves the state untouched.
bool Subprocess::Reap(bool block) {
  if (reaped_) return true;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == pid_) {
    reaped_ = true;
    waitStatus_ = status;
  }
  return reaped_;
}

void Subprocess::KillGroup() {
  // The group may outlive its leader while any member is left, and its id
  // cannot be reused while the leader is unreaped.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

const std::string& Subprocess::StdoutSoFar() {
  Pump(milliseconds(0));
  return stdout_;
}

const std::string& Subprocess::StderrSoFar() {
  Pump(milliseconds(0));
  return stderr_;
}

bool Subprocess::WaitForStderr(const std::function<bool(const std::string&)>& done, milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    Pump(milliseconds(0));
    if (done(stderr_)) return true;
    if (Reap(false)) {
      Pump(milliseconds(0));  // what the child wrote just before it ended
      return done(stderr_);
    }
    Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    // The cast cuts off fractions, so 0.4 ms left would mean a wait of 0 and a busy loop; the
    // added millisecond prevents that. With 5.4 ms left it waits up to 6 ms, with 300 ms the 20 ms
    // slice.
    Pump(std::min(kPollSlice, std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1)));
  }
}

bool Subprocess::WaitForStderrContaining(std::string_view text, milliseconds timeout) {
  return WaitForStderr([text](const std::string& all) { return all.find(text) != std::string::npos; }, timeout);
}

Status Subprocess::Signal(int signal) {
  // After reaping, the number could name a stranger's process. A child that has ended but is not
  // yet reaped still accepts the signal, without effect.
  if (reaped_) return Error("process " + std::to_string(pid_) + " already ended");
  if (::kill(pid_, signal) != 0) return FileError("kill", std::to_string(pid_), errno);
  return Status::Ok();
}

bool Subprocess::Ended() { return Reap(false); }

SubprocessResult Subprocess::Wait(milliseconds timeout) {
  SubprocessResult result;
  const Clock::time_point deadline = Clock::now() + timeout;
  // Output is read during the wait because a pipe holds a limited amount: a child with more to
  // write would block and never end.
  while (!Reap(false)) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      result.timedOut = true;
      KillGroup();
      Reap(true);
      break;
    }
    Pump(std::min(kPollSlice, std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1)));
  }
  // Picks up what was written after the last read. It does not wait for end of file, which a
  // surviving grandchild could hold off.
  Pump(milliseconds(0));
  result.stdoutText = stdout_;
  result.stderrText = stderr_;
  if (WIFEXITED(waitStatus_)) {
    result.exitStatus = WEXITSTATUS(waitStatus_);
  } else if (WIFSIGNALED(waitStatus_)) {
    result.termSignal = WTERMSIG(waitStatus_);
  }
  return result;
}
