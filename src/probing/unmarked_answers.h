// Which probe may take an answer that carries nothing of its probe: a UDP
// datagram from a udp flow's destination. A router's error quotes the
// probe, and a TCP answer acknowledges its sequence number, but a service
// answering over UDP says nothing of which probe made it answer. It may
// answer one probe twice, or late, or answer two runs of one flow (two
// targets alike) at once; taken as it comes, such a datagram would credit
// whichever probe of the flow waits at the time with a round trip it never
// made.
//
// So every probe of a udp flow that is on the wire is written down here,
// with the window in which an answer of its own may still come: from its
// send to its deadline, and for a probe that took no answer by then one
// timeout longer (a late answer is no answer, but it must not pass for the
// next probe's). A
// datagram counts for a probe only when that probe is the one probe of the
// flow whose window holds the datagram's arrival, and only the first such
// datagram counts; any other counts for nothing. A probe answered by a
// router, or by the destination's port unreachable, stopped where the
// message says: it makes no datagram of the service, and leaves the ledger.
//
// The runs of a udp flow keep their own probes out of each other's windows
// (MtrRun::QuietAfterDeadline); the ledger keeps runs of one flow apart.
//
// Thread-safe: the per-probe engine's threads and the shared engine's loop
// share the one process-wide ledger.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "packet/probe_core.h"
#include "probing/probe_clock.h"

class UnmarkedAnswerLedger {
 public:
  // A probe's entry; 0 is no entry.
  using Token = uint64_t;

  // The probe of `flow` left at `sent` and waits until `deadline`; its
  // window starts at `sent`. Entries whose window closed leave the ledger on
  // the way.
  [[nodiscard]] Token Sent(const ProbeFlow& flow, probe_clock::MonoTime sent, probe_clock::MonoTime deadline);
  // Whether the probe of `token` takes a datagram of its flow's destination
  // that arrived at `arrival`: only when its window holds the arrival, it
  // took none before, and no other probe's window of the flow holds it.
  // Taking ends the probe's wait; its window stays open to its deadline, so
  // that a second datagram counts for no probe of the flow either.
  [[nodiscard]] bool Take(Token token, probe_clock::MonoTime arrival);
  // A message that quotes the probe answered it: it leaves the ledger.
  void Quoted(Token token);

  // Entries held, for tests.
  size_t size() const;

 private:
  struct FlowId {
    IcmpVersion version = IcmpVersion::kV4;
    std::array<uint8_t, 16> source{};
    std::array<uint8_t, 16> destination{};
    uint16_t source_port = 0;
    uint16_t destination_port = 0;
    auto operator<=>(const FlowId&) const = default;
  };
  struct Entry {
    Token token = 0;
    probe_clock::MonoTime sent;
    probe_clock::MonoTime deadline;
    bool taken = false;
    // Until the deadline for a probe that took its answer; one timeout past
    // it for one that did not, which may still be answered late.
    probe_clock::MonoTime WindowEnd() const;
  };

  static FlowId IdOf(const ProbeFlow& flow);
  // The flow's entries and the entry of `token`, or nulls.
  std::pair<std::vector<Entry>*, Entry*> Find(Token token);
  void Prune(std::vector<Entry>& entries, probe_clock::MonoTime now);

  mutable std::mutex mutex_;
  Token next_token_ = 1;
  probe_clock::MonoTime last_sweep_{};
  std::map<FlowId, std::vector<Entry>> flows_;
  std::map<Token, FlowId> flow_of_;
};

// The daemon's one ledger.
UnmarkedAnswerLedger& ProcessUnmarkedAnswers();
