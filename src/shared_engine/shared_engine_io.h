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
#include <vector>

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

// One probe of a batch: its request, where it goes, and the hop limit
// (TTL) it leaves with, which travels with the message itself.
struct OutgoingProbe {
  std::span<const uint8_t> message;
  IpAddress destination;
  int64_t hop_limit = 0;
  // IPv6: the address the message leaves from, where the socket is not
  // bound and the run knows it (a tcp or udp flow's, which its checksum
  // covers), so that the kernel does not choose one for every message.
  std::optional<IpAddress> source;
};

// How one message of a batch left.
struct Departed {
  // The clocks read right before the system call that sent it.
  probe_clock::Instant before_send;
  // Its own transmit stamp, if it was back when the call returned: in a
  // batch each message leaves later than the one before, by as long as the
  // network took for those (on a veth link, the routers' work runs inside
  // the call).
  std::optional<probe_clock::RealTime> stamp;
};

// What a batch send did: the first `departed.size()` messages left, in
// order. When fewer left than were given, `failed` holds the error of the
// message right after them (the ones behind it were not tried); without an
// error the send buffer had no room for it.
struct BatchSent {
  std::vector<Departed> departed;
  std::optional<Error> failed;
};

// One socket many probes share, with ProbeSocket's contract (icmp_socket.h)
// for the traffic, in batches: a send or a read is one system call for many
// messages.
class EngineSocket {
 public:
  virtual ~EngineSocket() = default;
  // Sends `probes` in order, without waiting, until one fails or finds the
  // send buffer full; `sent` is overwritten. The errors are TrySendTo's.
  virtual void TrySendBatch(std::span<const OutgoingProbe> probes, BatchSent& sent) = 0;
  // The messages already queued, up to `into.size()`, with their senders and
  // receive stamps: message i in `buffers` from i * `slot` bytes on, cut to
  // `slot`. Returns how many were read, 0 when none was queued; an error
  // when the read failed before any message.
  [[nodiscard]] virtual Result<size_t> ReceiveBatch(std::span<uint8_t> buffers, size_t slot,
                                                    std::span<ProbeSocket::Received> into) = 0;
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
