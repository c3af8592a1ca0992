// One tcp or udp probe on sockets of its own.
#include "per_probe/transport_probe.h"

#include <poll.h>

#include <array>
#include <cerrno>

#include "base/duration_to_kernel_time.h"
#include "probing/probe_reading.h"
#include "probing/unmarked_answers.h"

namespace {

// The probe's two sockets: [0] reads routers' errors, [1] sends.
struct SocketPair {
  std::array<ProbeSocket*, 2> all;
  ProbeSocket& icmp() { return *all[0]; }
  ProbeSocket& sender() { return *all[1]; }
};

// Waits until one of the sockets not `done` has a message or the deadline
// passes; false once it has passed. Transmit stamps that came back late are
// taken on the way.
Result<bool> WaitReadable(SocketPair& sockets, const std::array<bool, 2>& done, std::array<bool, 2>& readable) {
  const ProbeSocket::Clock::duration remaining = sockets.icmp().deadline() - ProbeSocket::Clock::now();
  if (remaining <= ProbeSocket::Clock::duration::zero()) return false;
  const timespec wait = ToTimespec(remaining);
  std::array<pollfd, 2> descriptors{};
  // A socket done with holds what came after the deadline: it would wake
  // the wait at once, again and again.
  for (size_t i = 0; i < descriptors.size(); ++i) {
    descriptors[i] = pollfd{sockets.all[i]->fd(), static_cast<short>(done[i] ? 0 : POLLIN), 0};
  }
  const int ready = ppoll(descriptors.data(), descriptors.size(), &wait, nullptr);
  if (ready < 0 && errno != EINTR) return sockets.icmp().ReadFailure(errno);
  for (size_t i = 0; i < descriptors.size(); ++i) {
    if (descriptors[i].revents & POLLERR) sockets.all[i]->DiscardTransmitStamps();
    readable[i] = (descriptors[i].revents & POLLIN) != 0;
  }
  return true;
}

// Whether the probe of `entry` in the ledger takes `reading`: a service's
// datagram only when the ledger says it is this probe's; a message that
// quotes the probe always, and then the probe leaves the ledger.
bool Takes(UnmarkedAnswerLedger::Token entry, const ProbeReading& reading) {
  if (entry == 0) return true;
  if (reading.unmarked) return ProcessUnmarkedAnswers().Take(entry, reading.arrival);
  ProcessUnmarkedAnswers().Quoted(entry);
  return true;
}

// Reads what `socket` holds queued until an answer, a late message or an
// empty queue. `done` is set once nothing more from it can count.
Result<std::optional<ProbeReading>> ReadQueued(const CoreProbe& probe, ProbeSocket& socket, ProbeSocket& sender,
                                               const probe_clock::Instant& sent, UnmarkedAnswerLedger::Token entry,
                                               bool& done) {
  std::array<uint8_t, kProbeReadBufferSize> buffer;
  for (;;) {
    Result<std::optional<ProbeSocket::Received>> got = socket.ReceiveQueued(buffer);
    if (!got.ok()) return got.error();
    if (!got.value()) return std::optional<ProbeReading>();
    const ProbeReading reading =
        ReadingOf(probe, socket, buffer, *got.value(), sent, sender.transmit_stamp(), socket.deadline());
    if (reading.kind == ProbeReading::Kind::kLate) {
      done = true;
      return std::optional<ProbeReading>();
    }
    if (reading.kind == ProbeReading::Kind::kAnswer && Takes(entry, reading)) {
      return std::optional<ProbeReading>(reading);
    }
  }
}

Result<ProbeReading> AwaitAnswer(const CoreProbe& probe, SocketPair& sockets, const probe_clock::Instant& sent,
                                 UnmarkedAnswerLedger::Token entry) {
  std::array<bool, 2> done{false, false};
  for (;;) {
    std::array<bool, 2> readable{false, false};
    Result<bool> waiting = WaitReadable(sockets, done, readable);
    if (!waiting.ok()) return waiting.error();
    // Past the deadline only what was already queued is taken.
    if (!waiting.value()) readable = {true, true};
    for (size_t i = 0; i < sockets.all.size(); ++i) {
      if (!readable[i] || done[i]) continue;
      Result<std::optional<ProbeReading>> read = ReadQueued(probe, *sockets.all[i], sockets.sender(), sent, entry, done[i]);
      if (!read.ok()) return read.error();
      if (read.value()) return *read.value();
    }
    if (!waiting.value() || (done[0] && done[1])) return sockets.icmp().ReadTimeout();
  }
}

}  // namespace

IcmpResult TransportProbe(const ProbeFlow& flow, int64_t ttl, std::chrono::nanoseconds timeout, uint16_t sequence) {
  const std::string source = FormatIpAddress(flow.source);
  Result<ProbeSocket> icmp = ProbeSocket::Open(flow.version, source);
  if (!icmp.ok()) return IcmpResult::Failed(icmp.error());
  Result<ProbeSocket> sender =
      ProbeSocket::Open(flow.version, source, ProbeSocket::Use::kOneProbe, SendsOn(flow.protocol));
  if (!sender.ok()) return IcmpResult::Failed(sender.error());
  if (Status set = sender.value().SetHopLimit(ttl); !set.ok()) return IcmpResult::Failed(set.error());
  SocketPair sockets{{&icmp.value(), &sender.value()}};
  for (ProbeSocket* socket : sockets.all) socket->FilterForFlow(TransportOf(flow.protocol), flow.source_port);

  const CoreProbe probe{flow, sequence};
  const std::vector<uint8_t> request = BuildRequest(probe);
  for (ProbeSocket* socket : sockets.all) socket->DiscardQueued();
  // The timeout runs from here, not from the opening: with thousands of
  // probe threads attaching filters at once, the kernel may take longer
  // than the whole timeout to attach them, and a deadline taken before
  // that would pass before the request leaves.
  const probe_clock::MonoTime deadline = probe_clock::DeadlineAfter(timeout);
  for (ProbeSocket* socket : sockets.all) socket->SetDeadline(deadline);
  Result<probe_clock::Instant> sent = sockets.sender().SendTo(request, flow.destination);
  if (!sent.ok()) return IcmpResult::Failed(sent.error());
  const UnmarkedAnswerLedger::Token entry =
      flow.protocol == ProbeProtocol::kUdp ? ProcessUnmarkedAnswers().Sent(flow, sent.value().mono, deadline) : 0;

  Result<ProbeReading> answer = AwaitAnswer(probe, sockets, sent.value(), entry);
  if (!answer.ok()) {
    IcmpResult lost = IcmpResult::Unanswered(answer.error());
    lost.deadline = deadline;
    return lost;
  }
  IcmpResult result;
  result.deadline = deadline;
  result.unmarked = answer.value().unmarked;
  result.success = true;
  result.sent = true;
  result.address = std::move(answer.value().responder);
  result.elapsed = answer.value().round_trip;
  result.refused = answer.value().verdict == ProbeVerdict::kRefused;
  return result;
}
