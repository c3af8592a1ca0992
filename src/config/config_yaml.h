// Decoding the configuration file's text into the values it sets, before
// any default is applied (the store applies them). The reading rules are
// the file's own, spelled out where they are applied (config_yaml.cpp).
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

// Decodes a configuration document by the file's reading rules. Errors are
// "YAML error: ..." texts: a document that does not parse, one that expands
// too much through aliases, or a probe_sockets value other than per-probe,
// shared or empty ("YAML error: probe_sockets: <value> is not per-probe or
// shared", the value as read), or a probe_rate that is not a whole number
// of 0 or more ("YAML error: probe_rate: <value> is not a whole number of
// probes per second", the scalar as read, or "a mapping" / "a list").
// A target's `protocol` and `port` are refused the same way, the target
// named by its place among the targets the file yields, from 1:
//   "YAML error: target <n>: protocol: <value> is not icmp, tcp or udp"
//   "YAML error: target <n>: port: <value> is not a whole number from 1 to
//    65535" (a fraction or a quoted number included)
//   "YAML error: target <n>: port: <value> is not allowed on an icmp target"
//    (the protocol icmp, written or left out)
// Null and empty text are the defaults there: icmp, and the protocol's port.
// Nothing else in the text is ever an error.
Result<ConfigValues> DecodeConfigYaml(std::string_view text);
