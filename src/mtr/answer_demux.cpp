// Handing answers read on a shared socket to their probes.
#include "mtr/answer_demux.h"

AnswerDemux::AnswerDemux() : waiters_(65536) {}

void AnswerDemux::Wait(uint64_t socket, const ProbeMark& mark) {
  waiters_[mark.identifier] = Waiter{true, socket, mark};
}

void AnswerDemux::Stop(uint16_t identifier) { waiters_[identifier].waiting = false; }

bool AnswerDemux::IsWaiting(uint16_t identifier) const { return waiters_[identifier].waiting; }

std::optional<uint16_t> AnswerDemux::Match(IcmpVersion version, uint64_t socket, const IpAddress& sender,
                                           std::span<const uint8_t> message) const {
  std::optional<uint16_t> identifier = AnswerIdentifier(version, message);
  if (!identifier) return std::nullopt;
  const Waiter& waiter = waiters_[*identifier];
  // A socket bound to any address also reads the answers to probes sent on
  // one bound to a particular address: each probe takes only what its own
  // socket read, as it would on a socket of its own.
  if (!waiter.waiting || waiter.socket != socket) return std::nullopt;
  if (!AnswersProbe(version, message, sender, waiter.mark)) return std::nullopt;
  return identifier;
}
