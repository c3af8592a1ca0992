// What the shared-socket engine's loop takes from the world: the time, and
// its probe sockets with the readiness watch of the thread that drives it.
// The daemon gives it the real clocks, raw sockets and an epoll set; a test
// gives it a clock it moves by hand and sockets whose traffic it scripts, so
// that every interleaving of sends, answers and deadlines can be shown
// without a packet.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "packet/icmp_packet.h"
#include "packet/ip_address.h"
#include "packet/transport_packet.h"
#include "probing/icmp_socket.h"
#include "probing/probe_clock.h"

class EngineClock {
 public:
  virtual ~EngineClock() = default;
  // The monotonic clock alone: deadlines, timers and send slots.
  virtual probe_clock::MonoTime Mono() = 0;
  // Both clocks, read together, for a send's departure (probe_clock.h).
  virtual probe_clock::Instant Now() = 0;
};

// One socket many probes share, with ProbeSocket's contract (icmp_socket.h)
// for the operations the loop uses.
class EngineSocket {
 public:
  virtual ~EngineSocket() = default;
  [[nodiscard]] virtual Status SetHopLimit(int64_t hops) = 0;
  // nullopt: the send buffer had no room; otherwise the clocks read right
  // before the send.
  [[nodiscard]] virtual Result<std::optional<probe_clock::Instant>> TrySendTo(std::span<const uint8_t> message,
                                                                              const IpAddress& destination) = 0;
  // The latest send's transmit stamp, if it is back.
  virtual std::optional<probe_clock::RealTime> transmit_stamp() const = 0;
  virtual void DiscardTransmitStamps() = 0;
  // One message already queued, with its sender and stamps; nullopt when
  // none is.
  [[nodiscard]] virtual Result<std::optional<ProbeSocket::Received>> ReceiveQueued(std::span<uint8_t> buffer) = 0;
  // An ICMP socket also lets destination-unreachable messages through, once
  // tcp or udp probes listen on it.
  virtual void PassUnreachable() = 0;
};

// Opens sockets and tells the driver which of them to watch. A socket is
// known to the loop by a serial number that is never reused; the driver
// reports readiness to write under it.
class EngineSockets {
 public:
  virtual ~EngineSockets() = default;
  // A shared socket of the family and `kind` (ICMP, raw TCP or raw UDP)
  // bound to `source`, with the errors ProbeSocket::Open gives.
  [[nodiscard]] virtual Result<std::unique_ptr<EngineSocket>> Open(IcmpVersion version, const std::string& source,
                                                                   ReceivedOn kind) = 0;
  // The local address probes to `destination` and `port` leave from, as the
  // routing table has it (RouteSource's contract, route_source.h): the
  // source a tcp or udp flow carries in its checksums when its run names
  // none.
  [[nodiscard]] virtual Result<IpAddress> SourceFor(const IpAddress& destination, uint16_t port) = 0;
  // From now on the loop wants to hear when `socket` has something to read.
  [[nodiscard]] virtual Status Watch(uint64_t serial, EngineSocket& socket) = 0;
  // Whether the loop also hears when it has room to send; false when the
  // watch could not be changed.
  [[nodiscard]] virtual bool WatchWritable(uint64_t serial, EngineSocket& socket, bool on) = 0;
  // The socket is about to be closed.
  virtual void Forget(EngineSocket& socket) = 0;
};
