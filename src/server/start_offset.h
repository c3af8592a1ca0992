// Where in the interval a target's run starts when the probes are paced.
//
// Starting every target at the tick sends all their first probes in the
// same instant, and routers that police their ICMP errors drop most of the
// answers. Each target starts instead at an offset that depends only on its
// identity and the interval: a fixed hash, the same in every process and
// every release (FNV-1a 64 over the four texts, each preceded by its length
// so that no two identities read alike, then a 64-bit finaliser that spreads
// the low bits), taken modulo the interval in milliseconds. A tcp or udp
// key also mixes in its protocol's name (with its length) and its port
// (eight bytes) after the texts; an icmp key hashes the texts alone, so
// icmp targets keep the offsets they always had. So a target's
// runs stay one interval apart from cycle to cycle, a reload does not
// reshuffle them, and two daemons with the same targets pick the same offsets.
#pragma once

#include <chrono>
#include <cstdint>

#include "server/run_key.h"

// In [0, interval); 0 for an interval under a millisecond.
[[nodiscard]] std::chrono::milliseconds StartOffset(const RunKey& key, std::chrono::seconds interval);

// Where in the interval the server starts a target: its offset rounded up
// to a grid of 250 ms (or a twentieth of a short interval), so that each
// wake-up of the server starts the targets whose offsets fall in one step
// of it. Never before the offset, less than one step after.
[[nodiscard]] std::chrono::milliseconds GridStart(std::chrono::milliseconds offset, std::chrono::seconds interval);

// The moment a target starts: `offset` after the cycle's start, saturated
// at the clock's ends. The longest interval the configuration takes
// (9223372036 s) gives offsets that, added to the monotonic clock, leave
// its range; such a target would otherwise wrap round to a moment long past
// and start at once. Saturated, it waits for the next tick or a stop.
[[nodiscard]] std::chrono::steady_clock::time_point StartTime(std::chrono::steady_clock::time_point cycleStart,
                                                              std::chrono::milliseconds offset);

// The hash itself: for its own tests, and for the source port of the
// target's tcp and udp probes (flow_port.h).
[[nodiscard]] uint64_t RunKeyHash(const RunKey& key);
