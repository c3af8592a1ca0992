// The table that hands each message read on a shared probe socket to the
// probe waiting for it. Waiting probes are filed under their flow's key
// (probe_core.h): the echo identifier of an icmp run, which the identifier
// pool (task_id.h) keeps unique among the runs in flight, or the ports of a
// tcp or udp flow, which runs to the same destination and port share. A
// message is judged against the probes filed under its key, and goes to the
// first one it answers. A message that no probe waits for is dropped, as a
// closed socket would have dropped it.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <optional>
#include <span>
#include <vector>

#include "packet/icmp_packet.h"
#include "packet/ip_address.h"
#include "packet/probe_core.h"

class AnswerDemux {
 public:
  AnswerDemux();

  // The probe of run `run` waits for its answer on the sockets of `group`
  // (a number that names one family and source, whose sockets read its
  // answers). Each run has at most one probe waiting.
  void Wait(uint16_t run, uint64_t group, const CoreProbe& probe);
  // The run's probe waits no longer.
  void Stop(uint16_t run);
  bool IsWaiting(uint16_t run) const;
  // The flow keys the table holds: those a probe waits under.
  size_t keys() const { return waiting_.size(); }

  struct Answer {
    uint16_t run = 0;
    ProbeVerdict verdict = ProbeVerdict::kNone;
  };
  // The run whose waiting probe `message` (as MessageOf gives it), sent by
  // `sender` and read on the `socket` of `group`, answers, and what it
  // says; nullopt when it answers none: no probe waits under its key, those
  // that do wait on another group's sockets, or none is answered by Judge's
  // rules. A UDP datagram of the destination carries nothing of the probe
  // it answers: it counts only while one probe of its flow waits.
  [[nodiscard]] std::optional<Answer> Match(IcmpVersion version, uint64_t group, ReceivedOn socket,
                                            const IpAddress& sender, std::span<const uint8_t> message) const;

 private:
  struct Waiter {
    uint16_t run;
    uint64_t group;
    CoreProbe probe;
  };
  struct KeyHash {
    size_t operator()(const FlowKey& key) const;
  };
  using Table = std::unordered_map<FlowKey, std::vector<Waiter>, KeyHash>;
  // Few waiters share a key: the runs of one tcp or udp flow. A key leaves
  // the table when its last waiter stops, as flows come and go with the
  // targets; its node, list included, is kept for a key to come (a few
  // hundred at most), so that a run's next probe costs no allocation.
  Table waiting_;
  std::vector<Table::node_type> spare_;
  std::vector<std::optional<FlowKey>> key_of_run_;  // by run
};
