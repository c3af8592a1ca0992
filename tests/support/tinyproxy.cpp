// Writing tinyproxy's configuration, starting it and waiting until it serves.
#include "support/tinyproxy.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/free_port.h"

// Runs a real tinyproxy for a test. Start makes a temporary directory and picks a port, writes the
// configuration there, launches the process and then polls its log until the proxy says that it
// accepts connections. The log file is the only sign of readiness, and LogText reads it afresh at
// each call.
std::string TestProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Gives an empty string while the file does not exist yet, so Start can poll before tinyproxy has
// created its log.
std::string TestProxy::LogText() const {
  std::ifstream in(dir_->path() + "/tinyproxy.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<std::unique_ptr<TestProxy>> TestProxy::Start() {
  Result<std::unique_ptr<TempDir>> dir = TempDir::Make();
  if (!dir.ok()) return dir.error();
  Result<int> port = PickFreeLoopbackPort();
  if (!port.ok()) return port.error();
  auto proxy = std::make_unique<TestProxy>(std::move(dir.value()), port.value());

  const std::string config = proxy->dir_->path() + "/tinyproxy.conf";
  {
    // The inner scope closes the stream, so the configuration is complete on disk before the
    // process reads it.
    std::ofstream out(config);
    out << "Port " << proxy->port_ << "\n"
        << "Listen 127.0.0.1\n"
        << "Timeout 30\n"
        << "LogFile \"" << proxy->dir_->path() << "/tinyproxy.log\"\n"
        << "LogLevel Info\n"
        << "MaxClients 20\n";
  }
  SubprocessOptions options;
  options.argv = {"tinyproxy", "-d", "-c", config};
  Result<std::unique_ptr<Subprocess>> process = Subprocess::Start(options);
  if (!process.ok()) return process.error();
  proxy->process_ = std::move(process.value());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (proxy->LogText().find("Accepting connections") == std::string::npos) {
    // A proxy that exits early ends the wait at once instead of using up the 20 seconds.
    if (proxy->process_->Ended() || std::chrono::steady_clock::now() > deadline) {
      return Error("tinyproxy did not start: " + proxy->LogText() + proxy->process_->StderrSoFar());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return proxy;
}
