// The datagram probe engine (probe_sockets: datagram): path measurements
// with no capability at all. Every run's rounds (mtr_run.h) turn on one
// event loop thread per network namespace, as on the shared engine, with
// the same pacing (probe_pacer.h), the same answer rules and the same
// reports; only the sockets differ (datagram_socket.h):
//  - icmp: one echo socket per run. The kernel owns its identifier, so an
//    echo reply reaches the run's socket alone and is matched by its
//    sequence and payload; the payload keeps the flow's checksum, worked
//    out for the identifier the kernel gave.
//  - udp: one UDP socket per run, bound to the run's source port and
//    connected to the destination's; the probe's payload carries its
//    sequence, which a router's error quotes back.
//  - tcp: one TCP socket per probe, whose non-blocking connect sends the
//    SYN: a completed connect or a refusal means the destination answered;
//    the socket then closes with a reset.
// The hop limit is set on the socket before each send (before the connect
// for tcp). Routers' time-exceeded and unreachable messages come from the
// socket's error queue, with the router's address and the kernel's stamp
// (queued_error.h). An answer counts only for the probe that caused it and
// only when it arrived by the probe's deadline; a udp service's datagram
// goes by the ledger of unmarked answers (unmarked_answers.h).
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "run/types.h"

using DatagramRunDone = std::function<void(MtrResult)>;

// Starts a run and returns at once. `done` gets the report, once, on the
// engine's report thread, where it may take its time. Fails, and never
// calls `done`, when the engine's threads cannot be started.
[[nodiscard]] Status StartDatagramRun(std::string source, std::string destination, MtrOptions options,
                                      DatagramRunDone done);

// RunMtr's contract (mtr.h) on datagram sockets: returns the report once
// the run is over. `options` gets its defaults filled in.
MtrResult RunMtrOnDatagramSockets(const std::string& source, const std::string& destination, MtrOptions& options);
