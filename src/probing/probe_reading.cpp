// Judging one message read for a waiting probe.
#include "probing/probe_reading.h"

ProbeReading ReadingOf(const CoreProbe& probe, const ProbeSocket& socket, std::span<const uint8_t> bytes,
                       const ProbeSocket::Received& received, const probe_clock::Instant& sent,
                       std::optional<probe_clock::RealTime> transmit_stamp, probe_clock::MonoTime deadline) {
  ProbeReading reading;
  const probe_clock::Instant departure = probe_clock::Departure(sent, transmit_stamp, received.read);
  const probe_clock::Arrival arrival = probe_clock::Judge(departure, received.stamp, received.read, deadline);
  // Queued before the request left (it came after the queue was emptied
  // and before the send): whatever it carries, it is no answer.
  if (arrival.before_departure) return reading;
  // Messages queue in their order of arrival: after a late one, nothing
  // that follows arrived in time either.
  if (!arrival.before_deadline) {
    reading.kind = ProbeReading::Kind::kLate;
    return reading;
  }
  if (received.length == 0) return reading;
  std::optional<std::span<const uint8_t>> message = MessageOf(socket.version(), bytes.first(received.length));
  if (!message) return reading;
  const auto* sender = reinterpret_cast<const sockaddr*>(&received.sender);
  std::optional<IpAddress> sender_address = SockaddrIpAddress(sender, received.sender_length);
  if (!sender_address) return reading;
  const ProbeVerdict verdict = Judge(probe, socket.protocol(), *message, *sender_address);
  if (verdict == ProbeVerdict::kNone) return reading;
  reading.kind = ProbeReading::Kind::kAnswer;
  reading.verdict = verdict;
  reading.responder = FormatSockaddr(sender, received.sender_length);
  reading.round_trip = arrival.round_trip;
  reading.arrival = departure.mono + arrival.round_trip;
  reading.unmarked = socket.protocol() == ReceivedOn::kUdp;
  return reading;
}
