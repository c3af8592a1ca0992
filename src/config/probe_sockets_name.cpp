// The spellings of the probe socket mode.
#include "config/probe_sockets_name.h"

// Spells modes through one switch, which the reverse lookup also compares against.
std::string_view ProbeSocketsName(ProbeSockets mode) {
  switch (mode) {
    case ProbeSockets::kShared:
      return "shared";
    case ProbeSockets::kDatagram:
      return "datagram";
    case ProbeSockets::kPerProbe:
      break;
  }
  return "per-probe";
}

std::optional<ProbeSockets> ProbeSocketsNamed(std::string_view name) {
  // A mode missing from this list could be printed but not read back.
  for (ProbeSockets mode : {ProbeSockets::kPerProbe, ProbeSockets::kShared, ProbeSockets::kDatagram}) {
    if (ProbeSocketsName(mode) == name) return mode;
  }
  return std::nullopt;
}
