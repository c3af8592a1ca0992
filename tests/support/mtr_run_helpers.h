// What the RunMtr tests (scripted and on the real network) build and read
// alike: the run options of one measurement and the hops of its result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run/types.h"

// Options of one measurement: at most `maxHops` hops, `rounds` probes per
// hop, each waited for `timeoutMs`.
MtrOptions RunOptions(int64_t maxHops, int64_t timeoutMs, int64_t rounds);

// The Host of every hop of `result`, in hop order ("???" for silent ones).
std::vector<std::string> HopHostsOf(const MtrResult& result);
