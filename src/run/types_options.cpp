// MtrOptions' accessors: a field left at 0 takes its default on first read.
#include "run/types.h"

namespace {

int64_t ReadOrDefault(int64_t& field, int64_t fallback) {
  if (field == 0) field = fallback;
  return field;
}

}  // namespace

int64_t MtrOptions::MaxHops() { return ReadOrDefault(maxHops, kDefaultMaxHops); }
int64_t MtrOptions::TimeoutMs() { return ReadOrDefault(timeoutMs, kDefaultTimeout.count()); }
int64_t MtrOptions::SntSize() { return ReadOrDefault(sntSize, kDefaultSntSize); }

int64_t MtrOptions::Port() {
  if (protocol == ProbeProtocol::kIcmp) return 0;
  return ReadOrDefault(port, DefaultProbePort(protocol));
}
