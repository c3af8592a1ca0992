// Run options and result hops for the RunMtr tests.
#include "support/mtr_run_helpers.h"

MtrOptions RunOptions(int64_t maxHops, int64_t timeoutMs, int64_t rounds) {
  MtrOptions options;
  options.SetMaxHops(maxHops);
  options.SetTimeoutMs(timeoutMs);
  options.SetSntSize(rounds);
  return options;
}

std::vector<std::string> HopHostsOf(const MtrResult& result) {
  std::vector<std::string> hosts;
  for (const IcmpHop& hop : result.Hops) hosts.push_back(hop.Host);
  return hosts;
}
