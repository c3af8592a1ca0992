// labels: unit
// The real daemon's signal handling where no network is involved: signals
// that arrive while a reload is still reading its configuration (a FIFO
// that the test fills only when it chooses, so the reload really blocks),
// what SIGINT and SIGTERM do with the result file, and signals that arrive
// before the signal loop exists (while the first target synchronisation
// waits on an API server that never answers).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_under_test.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Entries = std::vector<std::string>;

class DaemonSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Make();
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    dir_ = std::move(dir.value());
    daemon_ = std::make_unique<DaemonUnderTest>(dir_->path());
  }
  void TearDown() override { daemon_.reset(); }

  // The configuration is a FIFO: every read of it, at start-up and in each
  // reload, waits until the test feeds it.
  void StartWithFifoConfig() {
    ASSERT_EQ(::mkfifo(daemon_->ConfigPath().c_str(), 0600), 0);
    ASSERT_TRUE(daemon_->Start(daemon_->Argv()).ok());
    Status fed = FeedFifo(daemon_->ConfigPath(), "interval: 3600\n");
    ASSERT_TRUE(fed.ok()) << fed.error().message();
    ASSERT_TRUE(daemon_->WaitForEntry("Start Server")) << daemon_->process().StderrSoFar();
    ASSERT_TRUE(daemon_->WaitUntilSignalLoopReady());
  }

  // Sends `signal` and waits until the daemon's receiver has taken it, so
  // the next signal is certainly seen after it.
  void SendAndWaitTaken(int signal) {
    ASSERT_TRUE(daemon_->Signal(signal).ok());
    ASSERT_TRUE(daemon_->WaitUntilNoSignalPending()) << "signal " << signal << " never taken";
  }

  // Entries from the first "Reloading" on, without the stop entries of the
  // server and syncer tasks, which they log only if they get to run before
  // the process ends.
  Entries FromFirstReload() {
    Entries entries = WithoutTaskStopEntries(daemon_->Entries());
    auto first = std::find(entries.begin(), entries.end(), "Reloading");
    return Entries(first, entries.end());
  }

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<DaemonUnderTest> daemon_;
};

TEST_F(DaemonSignalTest, InterruptDuringReloadWaitsForItAndAThirdSignalIsDropped) {
  StartWithFifoConfig();

  SendAndWaitTaken(SIGHUP);
  ASSERT_TRUE(daemon_->WaitForEntry("Reloading")) << daemon_->Wait().Describe() << "\n"
                                                  << daemon_->process().StderrSoFar();
  // The reload now waits for the configuration. The interrupt takes the
  // queue's one slot; the hangup after it finds the slot full.
  SendAndWaitTaken(SIGINT);
  SendAndWaitTaken(SIGHUP);
  EXPECT_FALSE(daemon_->process().Ended()) << "stopped in the middle of a reload";
  EXPECT_EQ(CountEntries(daemon_->Entries(), "Server Exit"), 0u);

  ASSERT_TRUE(FeedFifo(daemon_->ConfigPath(), "interval: 7\n").ok());
  SubprocessResult result = daemon_->Wait();
  EXPECT_TRUE(result.ExitedWith(1)) << result.Describe();
  EXPECT_EQ(FromFirstReload(), (Entries{"Reloading", "Reset ticker interval to 7s", "Reload Finish", "Server Exit"}))
      << result.stderrText;
}

// A stop request is never lost to a waiting reload: the interrupt takes the
// slot of the hangup that waits there, and the daemon stops right after the
// reload that is running, without the second one.
TEST_F(DaemonSignalTest, InterruptReplacesAHangupWaitingDuringReload) {
  StartWithFifoConfig();

  SendAndWaitTaken(SIGHUP);
  ASSERT_TRUE(daemon_->WaitForEntry("Reloading")) << daemon_->Wait().Describe() << "\n"
                                                  << daemon_->process().StderrSoFar();
  SendAndWaitTaken(SIGHUP);
  SendAndWaitTaken(SIGINT);
  EXPECT_FALSE(daemon_->process().Ended()) << "stopped in the middle of a reload";

  ASSERT_TRUE(FeedFifo(daemon_->ConfigPath(), "interval: 7\n").ok());
  SubprocessResult result = daemon_->Wait();
  EXPECT_TRUE(result.ExitedWith(1)) << result.Describe();
  EXPECT_EQ(FromFirstReload(), (Entries{"Reloading", "Reset ticker interval to 7s", "Reload Finish", "Server Exit"}))
      << result.stderrText;
}

// What `systemctl reload` followed at once by `systemctl stop` does: however
// the two signals meet the queue, the daemon stops with its own status
// instead of waiting to be killed.
TEST_F(DaemonSignalTest, HangupsThenInterruptBackToBackAlwaysStop) {
  daemon_->WriteConfig("interval: 3600\n");
  for (int attempt = 0; attempt < 25; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    ASSERT_TRUE(daemon_->Start(daemon_->Argv()).ok());
    ASSERT_TRUE(daemon_->WaitForEntry("Start Server")) << daemon_->process().StderrSoFar();
    ASSERT_TRUE(daemon_->WaitUntilSignalLoopReady());
    const pid_t pid = daemon_->pid();
    for (int signal : {SIGHUP, SIGHUP, SIGINT}) ASSERT_EQ(::kill(pid, signal), 0) << std::strerror(errno);
    SubprocessResult result = daemon_->Wait(10s);
    ASSERT_TRUE(result.ExitedWith(1)) << result.Describe();
    EXPECT_EQ(WithoutTaskStopEntries(daemon_->Entries()).back(), "Server Exit") << result.stderrText;
  }
}

// What the process does with its result file on the way out, seen through
// strace: SIGINT runs the stop sequence, which closes the file before
// "Server Exit"; SIGTERM ends the process by its default action, so no
// close comes from the daemon itself.
TEST_F(DaemonSignalTest, InterruptClosesTheResultFileAndTerminateDoesNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching strace to the daemon needs root";
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    daemon_ = std::make_unique<DaemonUnderTest>(dir_->path());
    daemon_->WriteConfig("interval: 3600\n");
    ASSERT_TRUE(daemon_->Start(daemon_->Argv()).ok());
    ASSERT_TRUE(daemon_->WaitForEntry("Start Server"));
    ASSERT_TRUE(daemon_->WaitUntilSignalLoopReady());
    const std::string proc = "/proc/" + std::to_string(daemon_->pid());
    std::string resultFd;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd")) {
      std::error_code ignored;
      if (std::filesystem::read_symlink(fd.path(), ignored) == daemon_->ResultPath()) {
        resultFd = fd.path().filename().string();
      }
    }
    ASSERT_NE(resultFd, "");

    const std::string tracePath = dir_->path() + "/trace";
    SubprocessOptions strace;
    strace.argv = {"strace",
                   "-f",
                   "-qq",
                   "-s",
                   "256",
                   "-e",
                   "trace=close,write",
                   "-o",
                   tracePath,
                   "-p",
                   std::to_string(daemon_->pid())};
    auto tracer = Subprocess::Start(strace);
    ASSERT_TRUE(tracer.ok()) << tracer.error().message();
    // Every thread is traced once each names the tracer.
    const std::string tracedBy = "TracerPid:\t" + std::to_string(tracer.value()->pid()) + "\n";
    auto allTraced = [&] {
      for (const auto& task : std::filesystem::directory_iterator(proc + "/task")) {
        if (ReadTextFile(task.path().string() + "/status").find(tracedBy) == std::string::npos) return false;
      }
      return true;
    };
    auto deadline = std::chrono::steady_clock::now() + DaemonUnderTest::kPatience;
    while (!allTraced() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(allTraced()) << tracer.value()->StderrSoFar();

    ASSERT_TRUE(daemon_->Signal(signal).ok());
    SubprocessResult result = daemon_->Wait();
    tracer.value()->Wait(DaemonUnderTest::kPatience);
    std::vector<std::string> trace;
    std::istringstream lines(ReadTextFile(tracePath));
    for (std::string line; std::getline(lines, line);) trace.push_back(line);
    const std::regex closesResult("^\\d+\\s+close\\(" + resultFd + "[ )]");
    auto close = std::find_if(trace.begin(), trace.end(),
                              [&](const std::string& line) { return std::regex_search(line, closesResult); });
    auto exitEntry = std::find_if(trace.begin(), trace.end(), [](const std::string& line) {
      return line.find("Server Exit\\n\"") != std::string::npos;
    });
    if (signal == SIGINT) {
      EXPECT_TRUE(result.ExitedWith(1)) << result.Describe();
      ASSERT_NE(close, trace.end()) << ReadTextFile(tracePath);
      ASSERT_NE(exitEntry, trace.end()) << ReadTextFile(tracePath);
      EXPECT_LT(close - trace.begin(), exitEntry - trace.begin());
    } else {
      EXPECT_EQ(result.termSignal, SIGTERM) << result.Describe();
      EXPECT_EQ(close, trace.end()) << ReadTextFile(tracePath);
      EXPECT_EQ(exitEntry, trace.end());
    }
  }
}

// Until the signal loop has begun, the control signals keep the system's
// default effect: the process ends at once, by the signal, and neither
// sequence runs.
TEST_F(DaemonSignalTest, SignalDuringFirstSynchronisationEndsTheProcessByDefault) {
  for (int signal : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    auto server = TestHttpServer::Start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    ScriptedAnswer never;
    never.hang = true;
    server.value()->Answer("/api/v1/probe/mtr/", never);
    daemon_ = std::make_unique<DaemonUnderTest>(dir_->path());
    daemon_->WriteConfig("node_name: n1\ninterval: 1\napi:\n  server_addr: " + server.value()->Url() +
                         "/\n  api_key: k1\n");
    ASSERT_TRUE(daemon_->Start(daemon_->Argv()).ok());

    ASSERT_TRUE(daemon_->WaitForEntry("Start Target Syncer"));
    // The request has reached the server, which holds it unanswered.
    auto deadline = std::chrono::steady_clock::now() + DaemonUnderTest::kPatience;
    while (server.value()->Requests().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(server.value()->Requests().size(), 1u);

    ASSERT_TRUE(daemon_->Signal(signal).ok());
    SubprocessResult result = daemon_->Wait();
    EXPECT_EQ(result.termSignal, signal) << result.Describe();
    EXPECT_EQ(daemon_->Entries(), (Entries{"Use file output: " + daemon_->ResultPath(),
                                           "Initialize Target Syncer ticker interval 30m", "Start Target Syncer"}))
        << result.stderrText;
  }
}

}  // namespace
