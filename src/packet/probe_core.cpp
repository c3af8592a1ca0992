// Choosing, per protocol, the request of a probe and the rule that judges
// its answers.
#include "packet/probe_core.h"

#include <string_view>

#include "packet/flow_port.h"

// Translates a probe of whichever protocol into what the echo and transport packet code expects,
// and their findings back into verdicts. BuildRequest and Judge each derive the payload or mark
// afresh from the same probe, so nothing has to be remembered between sending and receiving.
// Matching has two stages: KeyOfAnswer turns a message into the key KeyOf gives its flow, then
// Judge decides which probe under that key is answered. The default source port and checksum come
// from a hash of the destination.
TransportProtocol TransportOf(ProbeProtocol protocol) {
  return protocol == ProbeProtocol::kTcp ? TransportProtocol::kTcp : TransportProtocol::kUdp;
}

namespace {

// For tcp, identifier 0x1234 and sequence 5 give tag 0x12340005. The identifier is widened before
// the shift because a uint16_t promotes to signed int, where 0x8000 or more would reach the sign
// bit. An icmp flow would be taken for udp here, so callers handle icmp first.
TransportMark MarkOf(const CoreProbe& probe) {
  const ProbeFlow& flow = probe.flow;
  const Flow transport{flow.source, flow.destination, TransportOf(flow.protocol), flow.source_port,
                       flow.destination_port};
  const uint32_t tag = flow.protocol == ProbeProtocol::kTcp
                           ? static_cast<uint32_t>(flow.identifier) << 16 | probe.sequence
                           : UdpTagOf(probe.sequence);
  return TransportMark{transport, tag};
}

ProbeVerdict VerdictOf(TransportAnswer answer) {
  switch (answer) {
    case TransportAnswer::kHop:
      return ProbeVerdict::kHop;
    case TransportAnswer::kReached:
      return ProbeVerdict::kReached;
    case TransportAnswer::kRefused:
      return ProbeVerdict::kRefused;
    case TransportAnswer::kNone:
      break;
  }
  return ProbeVerdict::kNone;
}

ProbeProtocol ProtocolOf(TransportProtocol protocol) {
  return protocol == TransportProtocol::kTcp ? ProbeProtocol::kTcp : ProbeProtocol::kUdp;
}

// FNV-1a, 64 bits: fixed by its definition, unlike std::hash.
class StableHash {
 public:
  // Successive calls continue from the same value, so the pieces hash as if joined, with no
  // separator between them. The order of the calls is therefore part of the result.
  void Add(std::span<const uint8_t> bytes) {
    for (uint8_t byte : bytes) {
      value_ ^= byte;
      value_ *= 0x100000001b3ULL;
    }
  }
  uint64_t value() const { return value_; }

 private:
  // The FNV-1a starting value; changing it or the multiplier would move every default port and
  // checksum.
  uint64_t value_ = 0xcbf29ce484222325ULL;
};

}  // namespace

std::vector<uint8_t> BuildRequest(const CoreProbe& probe) {
  const ProbeFlow& flow = probe.flow;
  if (flow.protocol == ProbeProtocol::kIcmp) {
    // Judge rebuilds this payload from the same four values to recognise the answer, so both calls
    // must change together.
    const ProbePayload payload = MakeProbePayload(flow.version, flow.identifier, probe.sequence, flow.checksum);
    return EncodeEchoRequest(flow.version, flow.identifier, probe.sequence, payload);
  }
  const TransportMark mark = MarkOf(probe);
  std::optional<std::vector<uint8_t>> request = flow.protocol == ProbeProtocol::kTcp
                                                    ? EncodeTcpSyn(mark.flow, mark.tag)
                                                    : EncodeUdpProbe(mark.flow, static_cast<uint16_t>(mark.tag));
  // An encoder's refusal becomes an empty vector, which the caller has to tell from a request.
  return request ? std::move(*request) : std::vector<uint8_t>();
}

ReceivedOn SendsOn(ProbeProtocol protocol) {
  switch (protocol) {
    case ProbeProtocol::kTcp:
      return ReceivedOn::kTcp;
    case ProbeProtocol::kUdp:
      return ReceivedOn::kUdp;
    case ProbeProtocol::kIcmp:
      break;
  }
  return ReceivedOn::kIcmp;
}

bool ListensOn(ProbeProtocol protocol, ReceivedOn socket) {
  return socket == ReceivedOn::kIcmp || socket == SendsOn(protocol);
}

// For IPv6 the result is a view of the caller's buffer, not a copy, and is valid only as long as
// that buffer.
std::optional<std::span<const uint8_t>> MessageOf(IcmpVersion version, std::span<const uint8_t> datagram) {
  if (version == IcmpVersion::kV4) return StripIpv4Header(datagram);
  return datagram;
}

ProbeVerdict Judge(const CoreProbe& probe, ReceivedOn socket, std::span<const uint8_t> message,
                   const IpAddress& sender) {
  const ProbeFlow& flow = probe.flow;
  if (!ListensOn(flow.protocol, socket)) return ProbeVerdict::kNone;
  if (flow.protocol == ProbeProtocol::kIcmp) {
    const ProbeMark mark{flow.identifier, probe.sequence,
                         MakeProbePayload(flow.version, flow.identifier, probe.sequence, flow.checksum),
                         flow.destination};
    if (!AnswersProbe(flow.version, message, sender, mark)) return ProbeVerdict::kNone;
    // The message is already known to answer this probe; the sender alone now separates
    // destination from hop.
    return SameAddress(flow.version, sender, flow.destination) ? ProbeVerdict::kReached : ProbeVerdict::kHop;
  }
  return VerdictOf(ClassifyTransportAnswer(socket, message, sender, MarkOf(probe)));
}

FlowKey KeyOf(const ProbeFlow& flow) {
  // Fields a protocol does not use stay 0 here and in KeyOfAnswer, since the comparison covers all
  // four.
  if (flow.protocol == ProbeProtocol::kIcmp) return FlowKey{ProbeProtocol::kIcmp, flow.identifier, 0, 0};
  return FlowKey{flow.protocol, 0, flow.source_port, flow.destination_port};
}

std::optional<FlowKey> KeyOfAnswer(IcmpVersion version, ReceivedOn socket, std::span<const uint8_t> message) {
  if (socket == ReceivedOn::kIcmp) {
    if (std::optional<uint16_t> identifier = AnswerIdentifier(version, message)) {
      return FlowKey{ProbeProtocol::kIcmp, *identifier, 0, 0};
    }
  }
  // Reached for the raw TCP and UDP sockets, and for ICMP messages that yielded no echo identifier
  // but may quote a transport probe.
  std::optional<TransportAnswerKey> key = TransportAnswerKeyOf(version, socket, message);
  if (!key) return std::nullopt;
  return FlowKey{ProtocolOf(key->protocol), 0, key->source_port, key->destination_port};
}

// The destination's bytes, then the protocol's name.
StableHash HashOfDestination(const IpAddress& destination, ProbeProtocol protocol) {
  const IcmpVersion version = destination.IsIpv4Like() ? IcmpVersion::kV4 : IcmpVersion::kV6;
  StableHash hash;
  hash.Add(WireBytes(version, destination.Unmapped()));
  const std::string_view name = ProbeProtocolName(protocol);
  hash.Add({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
  return hash;
}

uint16_t DefaultFlowSourcePort(const IpAddress& destination, ProbeProtocol protocol, uint16_t port) {
  StableHash hash = HashOfDestination(destination, protocol);
  // High byte first whatever the host's byte order: port 443 adds 0x01, then 0xbb.
  const uint8_t port_bytes[] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  hash.Add(port_bytes);
  return FlowSourcePort(hash.value());
}

uint16_t DefaultFlowChecksum(const IpAddress& destination) {
  return FlowEchoChecksum(HashOfDestination(destination, ProbeProtocol::kIcmp).value());
}
