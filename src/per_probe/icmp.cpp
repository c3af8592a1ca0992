// The probe: set up the socket, send the request, wait for its answer.
#include "per_probe/icmp.h"

#include <array>
#include <chrono>

#include "packet/probe_core.h"
#include "probing/probe_flow.h"
#include "probing/probe_reading.h"

namespace {

// Keeps the low 16 bits, so values 65536 apart become equal: 65541 (0x10005) and 5 both give 5. A
// negative value wraps as well, -1 to 0xffff.
uint16_t Low16(int64_t value) { return static_cast<uint16_t>(value & 0xffff); }

// The echo probe of `identifier` and `sequence` to `destination`, as
// ResolveProbeFlow makes the flow of an icmp run.
CoreProbe EchoProbe(IcmpVersion version, const IpAddress& destination, int64_t identifier, int64_t sequence,
                    uint16_t flow_checksum) {
  // Sender and listener both build their probe here from the same arguments, so the answer is
  // matched against exactly the fields that went into the request. A field set on one side alone
  // would break that match.
  ProbeFlow flow;
  flow.protocol = ProbeProtocol::kIcmp;
  flow.version = version;
  flow.destination = destination;
  flow.identifier = Low16(identifier);
  flow.checksum = flow_checksum;
  return CoreProbe{flow, Low16(sequence)};
}

// Each pass reads one message and judges it against the probe. A reading that is neither late nor
// an answer is dropped and the loop reads on; a failed read, a late message or the answer ends it.
// The deadline is the one already set on the socket and is not renewed here, so unrelated traffic
// cannot prolong the wait.
Result<icmp_detail::Answer> ListenForSpecific(ProbeSocket& socket, const CoreProbe& probe,
                                              const probe_clock::Instant& sent) {
  std::array<uint8_t, kProbeReadBufferSize> buffer;
  for (;;) {
    Result<ProbeSocket::Received> received = socket.Receive(buffer);
    if (!received.ok()) return received.error();
    const ProbeReading reading =
        ReadingOf(probe, socket, buffer, received.value(), sent, socket.transmit_stamp(), socket.deadline());
    // A message was read, but it arrived too late, so the caller gets the same kind of error as
    // for silence.
    if (reading.kind == ProbeReading::Kind::kLate) return socket.ReadTimeout();
    if (reading.kind == ProbeReading::Kind::kAnswer) {
      return icmp_detail::Answer{reading.responder, reading.round_trip};
    }
  }
}

// The result tells how far the probe came: an error up to and including the send returns Failed,
// one during the wait returns Unanswered.
IcmpResult Probe(IcmpVersion version, const std::string& source, const IpAddress& destination, int64_t ttl,
                 int64_t identifier, std::chrono::nanoseconds timeout, int64_t sequence, uint16_t flow_checksum) {
  Result<ProbeSocket> opened = ProbeSocket::Open(version, source);
  if (!opened.ok()) return IcmpResult::Failed(opened.error());
  ProbeSocket& socket = opened.value();
  if (Status set = socket.SetHopLimit(ttl); !set.ok()) return IcmpResult::Failed(set.error());
  // The filter takes the identifier cut to 16 bits, the form EchoProbe puts in the request. It is
  // set before the send, so it is in place when the first answer can arrive.
  socket.FilterFor(Low16(identifier));
  socket.SetDeadline(probe_clock::DeadlineAfter(timeout));

  std::vector<uint8_t> request = BuildRequest(EchoProbe(version, destination, identifier, sequence, flow_checksum));
  // Whatever queued up between opening the socket and this point came before the request left, so
  // it cannot be its answer. Discarding after the send could throw away a fast reply.
  socket.DiscardQueued();
  Result<probe_clock::Instant> sent = socket.SendTo(request, destination);
  if (!sent.ok()) return IcmpResult::Failed(sent.error());

  // The uncut identifier and sequence are passed on; EchoProbe cuts them again to the same 16
  // bits.
  Result<icmp_detail::Answer> answer =
      version == IcmpVersion::kV4
          ? icmp_detail::listenForSpecific4(socket, destination, identifier, sequence, flow_checksum, sent.value())
          : icmp_detail::listenForSpecific6(socket, destination, identifier, sequence, flow_checksum, sent.value());
  if (!answer.ok()) return IcmpResult::Unanswered(answer.error());

  IcmpResult result;
  result.success = true;
  result.sent = true;
  result.address = std::move(answer.value().responder);
  result.elapsed = answer.value().round_trip;
  return result;
}

}  // namespace

namespace icmp_detail {

IcmpResult icmpIpv4(const std::string& source, const IpAddress& destination, int64_t ttl, int64_t identifier,
                    std::chrono::nanoseconds timeout, int64_t sequence, uint16_t flow_checksum) {
  return Probe(IcmpVersion::kV4, source, destination, ttl, identifier, timeout, sequence, flow_checksum);
}

IcmpResult icmpIpv6(const std::string& source, const IpAddress& destination, int64_t ttl, int64_t identifier,
                    std::chrono::nanoseconds timeout, int64_t sequence, uint16_t flow_checksum) {
  return Probe(IcmpVersion::kV6, source, destination, ttl, identifier, timeout, sequence, flow_checksum);
}

Result<Answer> listenForSpecific4(ProbeSocket& socket, const IpAddress& destination, int64_t identifier,
                                  int64_t sequence, uint16_t flow_checksum, const probe_clock::Instant& sent) {
  return ListenForSpecific(socket, EchoProbe(IcmpVersion::kV4, destination, identifier, sequence, flow_checksum), sent);
}

Result<Answer> listenForSpecific6(ProbeSocket& socket, const IpAddress& destination, int64_t identifier,
                                  int64_t sequence, uint16_t flow_checksum, const probe_clock::Instant& sent) {
  return ListenForSpecific(socket, EchoProbe(IcmpVersion::kV6, destination, identifier, sequence, flow_checksum), sent);
}

}  // namespace icmp_detail

// The flow comes from ResolveProbeFlow, as the shared engine's does, so both
// engines derive the same checksum for a destination.
IcmpResult Icmp(const std::string& source, const std::string& destination, int64_t ttl, int64_t identifier,
                std::chrono::nanoseconds timeout, int64_t sequence, uint16_t flow_checksum) {
  // The two zeros are the ports, which ICMP does not have.
  Result<ProbeFlow> flow =
      ResolveProbeFlow(source, destination, ProbeProtocol::kIcmp, 0, 0, Low16(identifier), flow_checksum);
  if (!flow.ok()) return IcmpResult::Failed(flow.error());
  const ProbeFlow& echo = flow.value();
  if (echo.version == IcmpVersion::kV4) {
    // The resolved checksum is passed on, not the argument, which may still be 0. An empty source
    // becomes the wildcard address of the chosen family, since the functions below expect a
    // non-empty one.
    return icmp_detail::icmpIpv4(source.empty() ? "0.0.0.0" : source, echo.destination, ttl, identifier, timeout,
                                 sequence, echo.checksum);
  }
  return icmp_detail::icmpIpv6(source.empty() ? "::" : source, echo.destination, ttl, identifier, timeout, sequence,
                               echo.checksum);
}

