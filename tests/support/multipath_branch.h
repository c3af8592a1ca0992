// Which branch of the test network's per-flow balancing router ("testnet
// multipath" or "testnet multipath-transport-word": r1 sends a flow through
// r2 or through r2b) a run's hops went through, and which branches r1 sent
// the packets of each destination down.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "support/testnet.h"

// "r2" or "r2b": the branch whose routers agree with every hop of `hosts`
// that answered, up to `destination`, which ends the list. A lost probe's
// "???" says nothing, so a loss is no mix; past TTL 3 only the destination
// may answer (a run whose probe at TTL 4 was lost meets it later). Empty
// when the hops mix the branches, name another host, do not end at the
// destination, or show neither hop 2 nor hop 3.
std::string MultipathBranchOf(const TestNet& net, int ipVersion, const std::vector<std::string>& hosts,
                              const std::string& destination);

// The branches ("r2", "r2b") r1 forwarded the source host's packets down,
// by destination address and protocol ("icmp", "tcp", "udp"), since
// "multipath-transport-word" or the previous call ("testnet branches", which
// empties r1's record).
using BranchesTaken = std::map<std::pair<std::string, std::string>, std::set<std::string>>;
[[nodiscard]] Result<BranchesTaken> TakeBranchesTaken(const TestNet& net);
