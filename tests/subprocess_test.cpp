// The test helper that runs programs: captured output, exit statuses,
// working directory and environment, the deadline, and background control.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Runs small sh scripts to pin how child processes are started, captured, timed out and killed.
// The script goes to sh -c, and tests adjust the returned options (extra arguments, directory,
// environment, deadline) before use. RunSubprocess hands back a finished result, while
// Subprocess::Start gives a handle whose child is still running, to be signalled, waited for or
// destroyed.
SubprocessOptions Shell(const std::string& script) {
  SubprocessOptions options;
  options.argv = {"sh", "-c", script};
  return options;
}

TEST(RunSubprocess, CapturesBothStreamsAndTheStatus) {
  auto run = RunSubprocess(Shell("printf 'out\\n'; printf 'err1\\n' >&2; printf 'err2' >&2; exit 3"));
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run.value().stdoutText, "out\n");
  EXPECT_EQ(run.value().stderrText, "err1\nerr2");
  EXPECT_TRUE(run.value().ExitedWith(3)) << run.value().Describe();
  EXPECT_FALSE(run.value().timedOut);
}

TEST(RunSubprocess, OutputLargerThanAPipeBufferArrivesWhole) {
  // Stdout is written out in full before stderr, and each is larger than a Linux pipe holds by
  // default (64 KiB). A parent that waited for the exit before reading, or drained stderr first,
  // would block for good along with the child.
  auto run = RunSubprocess(Shell("head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2"));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value().stdoutText.size(), 1000000u);
  EXPECT_EQ(run.value().stderrText.size(), 300000u);
  EXPECT_TRUE(run.value().ExitedWith(0));
}

TEST(RunSubprocess, WorkingDirectoryArgv0AndEnvironment) {
  auto made = TempDir::Make("subprocess");
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::string dir = made.value()->path();
  SubprocessOptions options = Shell("pwd; echo \"$0\"; echo \"${HV_ONE-unset}\" \"${HV_TWO-unset}\"");
  // With sh -c, the first argument after the script becomes $0.
  options.argv.push_back("named-zero");
  options.workingDir = dir;
  // Set in the parent, so the child can print "unset" only if EnvironmentWith really removes the
  // inherited variable.
  setenv("HV_TWO", "inherited", 1);
  options.environment = EnvironmentWith({"HV_ONE=1"}, {"HV_TWO"});
  auto run = RunSubprocess(options);
  unsetenv("HV_TWO");
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value().stdoutText, std::filesystem::canonical(dir).string() + "\nnamed-zero\n1 unset\n");

  SubprocessOptions renamed;
  renamed.executable = "/bin/sh";
  renamed.argv = {"not-a-real-name", "-c", "echo \"$0\""};
  auto named = RunSubprocess(renamed);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named.value().stdoutText, "not-a-real-name\n");
}

TEST(RunSubprocess, StartFailuresAreErrors) {
  SubprocessOptions missing;
  missing.argv = {"/nonexistent/program"};
  auto run = RunSubprocess(missing);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message(), "exec /nonexistent/program: no such file or directory");

  SubprocessOptions noDir = Shell("true");
  noDir.workingDir = "/nonexistent/dir";
  run = RunSubprocess(noDir);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message(), "chdir /nonexistent/dir: no such file or directory");

  SubprocessOptions notInPath;
  notInPath.argv = {"hopvane-no-such-tool"};
  EXPECT_FALSE(RunSubprocess(notInPath).ok());
}

// Whether a process is gone or only a zombie left for its new parent.
bool IsDead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name sits in parentheses and may itself contain spaces or ')', so the last one is
  // taken. For "12 (sleep) Z 1" the four characters from there are ") Z ", a zombie. Empty text
  // means the entry could not be read, taken as gone.
  size_t paren = text.rfind(')');
  return text.empty() || (paren != std::string::npos && text.compare(paren, 4, ") Z ") == 0);
}

TEST(RunSubprocess, DeadlineKillsTheWholeGroup) {
  // The background sleep inherits both pipes, so killing the shell alone would leave them open for
  // up to 600 s. Its pid goes to stdout for the check below.
  SubprocessOptions options = Shell("sleep 600 & echo $!; echo started >&2; sleep 600; echo never");
  options.timeout = 300ms;
  auto run = RunSubprocess(options);
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run.value().timedOut);
  EXPECT_EQ(run.value().termSignal, SIGKILL);
  EXPECT_EQ(run.value().stderrText, "started\n");
  pid_t background = std::atoi(run.value().stdoutText.c_str());
  // atoi gives 0 for text without a number, and IsDead(0) would pass, as /proc has no entry 0.
  ASSERT_GT(background, 0) << run.value().stdoutText;
  // SIGKILL was sent before Wait returned; give the kernel time to finish it.
  for (int i = 0; i < 500 && !IsDead(background); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(IsDead(background));
}

TEST(Subprocess, BackgroundWaitSignalAndReap) {
  // The child inherits no blocked or ignored signals from the test.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  // A signal mask survives fork and exec, so unless Start resets it, the SIGINT sent below would
  // stay pending and the loop would never end.
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  auto started = Subprocess::Start(Shell("echo ready >&2; while :; do sleep 0.05; done"));
  pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
  ASSERT_TRUE(started.ok());
  Subprocess& child = *started.value();

  ASSERT_TRUE(child.WaitForStderrContaining("ready\n", 30s)) << child.StderrSoFar();
  EXPECT_FALSE(child.Ended());
  EXPECT_FALSE(child.WaitForStderrContaining("never written", 100ms));
  ASSERT_TRUE(child.Signal(SIGINT).ok());
  SubprocessResult result = child.Wait(30s);
  EXPECT_EQ(result.termSignal, SIGINT) << result.Describe();
  EXPECT_EQ(result.stderrText, "ready\n");
  EXPECT_TRUE(child.Ended());
  // Once the child is reaped its pid may be reused, so signalling must fail.
  EXPECT_FALSE(child.Signal(SIGINT).ok());
}

TEST(Subprocess, WaitForStderrGivesUpWhenTheChildEnds) {
  auto started = Subprocess::Start(Shell("echo bye >&2; exit 4"));
  ASSERT_TRUE(started.ok());
  EXPECT_FALSE(started.value()->WaitForStderrContaining("hello", 30s));
  EXPECT_EQ(started.value()->StderrSoFar(), "bye\n");
  EXPECT_TRUE(started.value()->Wait(30s).ExitedWith(4));
}

TEST(Subprocess, DestructionKillsARunningChild) {
  pid_t pid;
  {
    auto started = Subprocess::Start(Shell("sleep 600"));
    ASSERT_TRUE(started.ok());
    pid = started.value()->pid();
  }
  // Signal 0 only probes, and succeeds even on a zombie, so the destructor must both kill and
  // wait.
  EXPECT_NE(kill(pid, 0), 0);  // reaped, so the id is gone
}

}  // namespace
