// The stable start offset of a target within the interval.
#include "server/start_offset.h"

#include <algorithm>
#include <string_view>
#include <type_traits>

namespace {

constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

void Mix(uint64_t& hash, std::string_view bytes) {
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= kFnvPrime;
  }
}

// The length as eight bytes, least significant first, whatever the host.
void MixLength(uint64_t& hash, uint64_t length) {
  for (int i = 0; i < 8; ++i) {
    const char byte = static_cast<char>((length >> (8 * i)) & 0xff);
    Mix(hash, std::string_view(&byte, 1));
  }
}

// FNV-1a's low bits follow the last bytes closely; targets that differ in
// one trailing digit would land near each other. MurmurHash3's finaliser
// lets every input bit move every output bit.
uint64_t Finalise(uint64_t hash) {
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53ull;
  hash ^= hash >> 33;
  return hash;
}

}  // namespace

uint64_t RunKeyHash(const RunKey& key) {
  uint64_t hash = kFnvOffsetBasis;
  for (const std::string* field : {&key.shownSrc, &key.dst, &key.targetNode, &key.op}) {
    MixLength(hash, field->size());
    Mix(hash, *field);
  }
  if (key.protocol != ProbeProtocol::kIcmp) {
    const std::string_view name = ProbeProtocolName(key.protocol);
    MixLength(hash, name.size());
    Mix(hash, name);
    MixLength(hash, static_cast<uint64_t>(key.port));
  }
  return Finalise(hash);
}

std::chrono::steady_clock::time_point StartTime(std::chrono::steady_clock::time_point cycleStart,
                                                std::chrono::milliseconds offset) {
  using Clock = std::chrono::steady_clock;
  static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
  // In the clock's integers, where an overflow is seen rather than undefined.
  int64_t offsetTicks = 0;
  int64_t sum = 0;
  if (__builtin_mul_overflow(offset.count(), int64_t{1'000'000}, &offsetTicks) ||
      __builtin_add_overflow(cycleStart.time_since_epoch().count(), offsetTicks, &sum)) {
    return offset.count() < 0 ? Clock::time_point::min() : Clock::time_point::max();
  }
  return Clock::time_point(Clock::duration(sum));
}

std::chrono::milliseconds StartOffset(const RunKey& key, std::chrono::seconds interval) {
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
  if (span <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<int64_t>(RunKeyHash(key) % static_cast<uint64_t>(span)));
}

std::chrono::milliseconds GridStart(std::chrono::milliseconds offset, std::chrono::seconds interval) {
  constexpr std::chrono::milliseconds kLongestStep{250};
  const auto step = std::min<std::chrono::milliseconds>(
      kLongestStep, std::chrono::duration_cast<std::chrono::milliseconds>(interval) / 20);
  if (step.count() <= 1 || offset.count() <= 0) return offset;
  return (offset + step - std::chrono::milliseconds(1)) / step * step;
}
