// Running mtr on the test network's source host and reading its report.
#include "support/mtr_reference.h"

#include <nlohmann/json.hpp>

#include "support/subprocess.h"

Result<std::vector<std::string>> MtrHopHosts(const TestNet& net, const std::vector<std::string>& mode,
                                             const std::string& destination) {
  // The mode's options go in before the destination, which stays the last argument.
  std::vector<std::string> argv = {"mtr", "-n", "--json", "-c", "2", "-i", "0.2", "-G", "1"};
  argv.insert(argv.end(), mode.begin(), mode.end());
  argv.push_back(destination);
  SubprocessOptions options;
  options.argv = net.ExecArgv("src", argv);
  Result<SubprocessResult> run = RunSubprocess(options);
  if (!run.ok()) return run.error();
  if (!run.value().ExitedWith(0)) return Error("mtr: " + run.value().Describe() + ": " + run.value().stderrText);

  const nlohmann::json report = nlohmann::json::parse(run.value().stdoutText, nullptr, false);
  // The order of these tests matters: indexing a const json object with a missing key is
  // undefined, so each key is checked before it is used.
  if (report.is_discarded() || !report.contains("report") || !report["report"].contains("hubs")) {
    return Error("mtr wrote no report: " + run.value().stdoutText);
  }
  std::vector<std::string> hosts;
  // The position in the list stands for the TTL: hosts[0] is TTL 1. A hub without a host therefore
  // fails the call, since skipping it would shift all later hops.
  for (const nlohmann::json& hub : report["report"]["hubs"]) {
    if (!hub.contains("host") || !hub["host"].is_string()) return Error("mtr hub without a host: " + hub.dump());
    hosts.push_back(hub["host"].get<std::string>());
  }
  return hosts;
}
