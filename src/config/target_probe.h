// What a target's `protocol` and `port` fields mean, for both places that
// read targets (the configuration file and the target API's answer): the
// protocol names, the range of a port, and the port a target probes in the
// end. Each reader words its own refusals; the rules live here once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "run/types.h"

constexpr int64_t kMinProbePort = 1;
constexpr int64_t kMaxProbePort = 65535;

// The protocol `name` spells: "icmp", "tcp" or "udp", compared exactly
// (case counts). The empty text is icmp, the protocol of a target that names
// none; any other text is nothing.
[[nodiscard]] std::optional<ProbeProtocol> ProbeProtocolNamed(std::string_view name);

// True for a port a tcp or udp target may name.
[[nodiscard]] constexpr bool IsProbePort(int64_t port) { return port >= kMinProbePort && port <= kMaxProbePort; }

// The port a target probes: `given` when it names one, else the protocol's
// default (DefaultProbePort); always 0 for icmp, which has no ports.
// REQUIRES: `given` is IsProbePort, or absent.
[[nodiscard]] int64_t EffectiveProbePort(ProbeProtocol protocol, std::optional<int64_t> given);

// How logs and reports show the probes of a tcp or udp target:
// "<protocol>/<port>", as "tcp/443"; the empty text for icmp, whose texts
// stay as they were before targets had a protocol.
[[nodiscard]] std::string ProbeFlowText(ProbeProtocol protocol, int64_t port);
