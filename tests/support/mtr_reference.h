// mtr as a reference prober: run on the test network's source host, it
// names the address that answered at each TTL as any prober sees the
// kernels' answers, so hopvane's hop list can be held against it.
//
//   Result<std::vector<std::string>> hosts = MtrHopHosts(net, {"--tcp", "--port", "443"}, net.Addr("DST4"));
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "support/testnet.h"

// Runs `mtr -n --json -c 2 -i 0.2 -G 1 <mode...> <destination>` in the
// source host's namespace (two rounds, a short interval and grace time:
// every answer in the test network takes a millisecond) and returns the
// host of each TTL in order, "???" for a silent one. Fails when mtr cannot
// run, fails, or writes no report it can read.
[[nodiscard]] Result<std::vector<std::string>> MtrHopHosts(const TestNet& net, const std::vector<std::string>& mode,
                                                           const std::string& destination);
