// The table that hands each message read on a shared probe socket to the
// probe waiting for it. It is indexed by the probe's 16-bit identifier,
// which the identifier pool (task_id.h) keeps unique among the runs in
// flight, and each run has one probe at a time in flight. A message that no
// probe waits for is dropped, as a closed socket would have dropped it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mtr/icmp_packet.h"

class AnswerDemux {
 public:
  AnswerDemux();

  // The probe marked `mark` waits for its answer on the socket `socket`
  // (a number that names one open socket, and so its family and source).
  void Wait(uint64_t socket, const ProbeMark& mark);
  // The probe with this identifier waits no longer.
  void Stop(uint16_t identifier);
  bool IsWaiting(uint16_t identifier) const;

  // The identifier of the waiting probe that `message` (an ICMP or ICMPv6
  // message, from its type byte on) sent by `sender` and read on `socket`
  // answers; nullopt when it answers none: no probe waits with the
  // identifier it carries, the one that waits sent on another socket, or
  // the message is not its answer by AnswersProbe's rules (sender, quoted
  // destination, sequence).
  std::optional<uint16_t> Match(IcmpVersion version, uint64_t socket, const IpAddress& sender,
                                std::span<const uint8_t> message) const;

 private:
  struct Waiter {
    bool waiting = false;
    uint64_t socket = 0;
    ProbeMark mark;
  };
  std::vector<Waiter> waiters_;
};
