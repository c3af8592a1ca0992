// The shared-socket probe engine: path measurements as light tasks on one
// event loop, every probe sent on a raw socket shared per address family,
// source address and kind (ICMP; TCP or UDP for the probes of those
// protocols, whose routers' errors come in on the ICMP one), opened when
// first needed and kept. One reader takes every answer once, with its
// kernel receive stamp, and hands it to the probe of its flow that it
// answers (answer_demux.h). A run costs no thread and no socket of its own,
// so the CPU per probe stays that of a single socket however many runs are
// in flight.
//
// Each run probes as RunMtr does (mtr_run.h): the same requests (those of
// the probe core, probe_core.h), one at a time, TTL 1 upward, the same
// matching, the same timeout and deadline rules
// (an answer the kernel received by the deadline counts), the same report.
// Its probes fail with the texts a socket of their own would give: the
// socket error without the privilege, the bind error for a source that is
// not (or no longer) local.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "run/types.h"

using SharedRunDone = std::function<void(MtrResult)>;

// Starts a run and returns at once. `done` gets the report, once, on the
// engine's thread for finished runs, where it may take its time (writing
// the report out) without holding up any probe. Fails, and never calls
// `done`, when the engine's threads cannot be started.
[[nodiscard]] Status StartSharedRun(std::string source, std::string destination, MtrOptions options,
                                    SharedRunDone done);

// RunMtr's contract (mtr.h) on the shared sockets: returns the report once
// the run is over. `options` gets its defaults filled in, as RunMtr's does.
MtrResult RunMtrOnSharedSockets(const std::string& source, const std::string& destination, MtrOptions& options);
