// The C++ side of scripts/testnet.
#include "support/testnet.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"
#include "support/subprocess.h"

namespace {

// Drives the script that builds a network of namespaces, and gets code and programs to run inside
// them. The constructor brings the network up and loads its addresses; only when both succeed is
// the object ok, and only then does the destructor take the network down. The script is run
// through one method, which passes the object's own prefix, so several networks can exist side by
// side.
std::string UniquePrefix() {
  static std::atomic<int> instance{0};
  return "hv" + std::to_string(getpid()) + "-" + std::to_string(instance++);
}

// Splits at the first '=', so "A=b=c" gives A the value "b=c". Lines without one are skipped, and
// a repeated key keeps its last value.
std::map<std::string, std::string> ParseKeyValues(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

}  // namespace

std::string TestNet::ScriptPath() { return std::string(HOPVANE_SOURCE_DIR) + "/scripts/testnet"; }

TestNet::TestNet() : prefix_(UniquePrefix()) {
  if (geteuid() != 0) {
    error_ = "the test network needs root";
    return;
  }
  Result<std::string> up = Script({"up"});
  if (!up.ok()) {
    error_ = up.error().message();
    return;
  }
  Result<std::string> addrs = Script({"addrs"});
  if (!addrs.ok()) {
    error_ = addrs.error().message();
    (void)Script({"down"});  // the addrs error is the one worth reporting
    return;
  }
  addrs_ = ParseKeyValues(addrs.value());
  ok_ = true;
}

TestNet::~TestNet() {
  // Nowhere to report a failed teardown; a leftover network has a unique prefix.
  if (ok_) (void)Script({"down"});
}

std::string TestNet::Addr(const std::string& key) const {
  auto found = addrs_.find(key);
  return found == addrs_.end() ? "" : found->second;
}

Result<std::string> TestNet::Script(const std::vector<std::string>& command_and_args) const {
  if (command_and_args.empty()) return Error("testnet: no command");
  SubprocessOptions options;
  // The prefix goes between the command and its arguments: {"silent-hop", "2"} under prefix
  // hv123-0 runs "testnet silent-hop hv123-0 2".
  options.argv = {ScriptPath(), command_and_args[0], prefix_};
  options.argv.insert(options.argv.end(), command_and_args.begin() + 1, command_and_args.end());
  options.timeout = std::chrono::seconds(60);
  Result<SubprocessResult> run = RunSubprocess(options);
  if (!run.ok()) return run.error();
  if (!run.value().ExitedWith(0)) {
    return Error("testnet " + command_and_args[0] + ": " + run.value().Describe() + ": " + run.value().stderrText);
  }
  return run.value().stdoutText;
}

Result<std::map<std::string, long long>> TestNet::Numbers(const std::string& command) const {
  Result<std::string> text = Script({command});
  if (!text.ok()) return text.error();
  std::map<std::string, long long> numbers;
  for (const auto& [key, value] : ParseKeyValues(text.value())) {
    try {
      // stoll throws both for text that does not start with a number and for one too large for
      // long long; either fails the whole call.
      numbers[key] = std::stoll(value);
    } catch (...) {
      return Error("testnet " + command + ": " + key + " is not a number: " + value);
    }
  }
  return numbers;
}

Status EnterNetworkNamespace(const std::string& name) {
  const std::string path = "/var/run/netns/" + name;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return FileError("open", path, errno);
  // The thread stays in the namespace after fd is closed, and the old one is not kept, so a caller
  // that must get back needs a separate thread.
  if (setns(fd.get(), CLONE_NEWNET) != 0) return FileError("setns", path, errno);
  return Status::Ok();
}

// The worker thread takes the namespace change with it when it ends. Joining before the return
// keeps the captured references valid and makes `entered` final before it is read. An exception
// leaving `body` would terminate the process, as nothing on the worker catches it.
Status TestNet::InNamespace(const std::string& host, const std::function<void()>& body) const {
  Status entered;
  std::thread worker([&] {
    entered = EnterNetworkNamespace(Namespace(host));
    if (entered.ok()) body();
  });
  worker.join();
  return entered;
}

std::vector<std::string> TestNet::ExecArgv(const std::string& host, const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", Namespace(host)};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}
