// One path measurement in the manner of mtr: probes of the run's protocol
// (echo requests, TCP SYNs or UDP datagrams, probe_core.h) with TTL (hop
// limit) 1 up to MaxHops - 1, one at a time, repeated for SntSize rounds,
// each round ending where the destination answers (or, for tcp and udp, a
// router refuses the probe); the answers condensed into one report with a
// hop per TTL.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "per_probe/icmp.h"
#include "run/types.h"

// `options` is read through its accessors only, so its zero fields take
// their defaults and keep them afterwards: never share one between runs.
// Always returns a report: a failed probe, whatever the cause (no privilege,
// a source that is not local, a destination that is no address), is a lost
// probe. Logs nothing. A MaxHops of 1 or less, or a SntSize of 0 or less
// after defaults, probes nothing and gives an empty hop list; one above 256
// probes as 256 does (TTL 255 is the most an IP header carries). Each probe
// waits for its send slot of the process's pacer (probe_pacer.h) first.
MtrResult RunMtr(const std::string& source, const std::string& destination, MtrOptions& options);

// The probe a run calls, with Icmp's arguments.
using ProbeFunction = std::function<IcmpResult(const std::string& source, const std::string& destination, int64_t ttl,
                                               int64_t identifier, std::chrono::nanoseconds timeout, int64_t sequence)>;

// The same run with `probe` in place of Icmp or TransportProbe (and
// unpaced), so that tests can script the answers.
MtrResult RunMtr(const std::string& source, const std::string& destination, MtrOptions& options,
                 const ProbeFunction& probe);
