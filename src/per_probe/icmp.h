// The ICMP echo probe: one echo request with a chosen TTL (IPv4) or hop
// limit (IPv6) on a raw socket of its own, and the wait for the one message
// that answers it: the destination's echo reply, or the time-exceeded
// message of the router where the TTL ran out, quoting this request.
// Probes share no state and may run concurrently; the identifier (one per
// run, see task_id.h) and the sequence (one per probe, see mtr_run.h) tell
// their answers apart, and only the destination sends its echo reply. The
// checksum (one per target) keeps every request of a target on one path
// through routers that balance on the first word of the ICMP header.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "packet/icmp_packet.h"
#include "packet/ip_address.h"
#include "probing/icmp_socket.h"
#include "probing/probe_clock.h"
#include "run/probe_result.h"
#include "run/types.h"


// `destination` is IPv4 or IPv6 text (no host names, no zone); an
// IPv4-mapped one is probed over IPv4. An empty `source` binds to any
// address. Only the low 16 bits of `identifier` and `sequence` go on the
// wire. `flow_checksum` is the checksum of the request (MakeProbePayload
// in icmp_packet.h), 0 for the destination's own (DefaultFlowChecksum in
// probe_core.h); the shared engine makes the very same request. A `timeout`
// of 0 or less fails with the timeout error at once. Fails with
// "ip: <destination> is invalid" without opening a socket when the
// destination is no address. Logs nothing.
IcmpResult Icmp(const std::string& source, const std::string& destination, int64_t ttl, int64_t identifier,
                std::chrono::nanoseconds timeout, int64_t sequence, uint16_t flow_checksum = 0);


namespace icmp_detail {

// One probe of one family; `source` is never empty here, and
// `flow_checksum` is in 1..0xfffe.
IcmpResult icmpIpv4(const std::string& source, const IpAddress& destination, int64_t ttl, int64_t identifier,
                    std::chrono::nanoseconds timeout, int64_t sequence, uint16_t flow_checksum);
IcmpResult icmpIpv6(const std::string& source, const IpAddress& destination, int64_t ttl, int64_t identifier,
                    std::chrono::nanoseconds timeout, int64_t sequence, uint16_t flow_checksum);

struct Answer {
  std::string responder;
  std::chrono::nanoseconds round_trip{0};
};

// Reads until a message answers the echo of `identifier` and `sequence`
// with `flow_checksum` (whose payload an echo reply must carry) sent to
// `destination` (AnswersProbe) and returns its sender and round
// trip from its departure (the socket's transmit stamp, else `sent`, the
// clocks right before the send), or until a read fails. An answer that arrived by the socket's
// deadline counts even when read later; the first message that arrived
// after it ends the wait with the timeout. A message stamped before the
// departure answers nothing.
[[nodiscard]] Result<Answer> listenForSpecific4(ProbeSocket& socket, const IpAddress& destination, int64_t identifier,
                                                int64_t sequence, uint16_t flow_checksum,
                                                const probe_clock::Instant& sent);
[[nodiscard]] Result<Answer> listenForSpecific6(ProbeSocket& socket, const IpAddress& destination, int64_t identifier,
                                                int64_t sequence, uint16_t flow_checksum,
                                                const probe_clock::Instant& sent);

}  // namespace icmp_detail
