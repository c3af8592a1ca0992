// The per-target probe counts and the cycle's estimate.
#include "server/probe_budget.h"

#include <algorithm>
#include <cmath>

void ProbeBudget::Record(const RunKey& key, int64_t probesSent) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Overwrites, so one run's count stands per key; a run finishing after KeepOnly dropped its key
  // adds it again until the next cycle's KeepOnly.
  lastSent_[key] = probesSent;
}

void ProbeBudget::KeepOnly(const std::vector<RunKey>& keys) {
  std::vector<RunKey> sorted = keys;
  // The binary search below needs this order; sorting a copy before taking the lock keeps
  // recording threads waiting only for the erase.
  std::sort(sorted.begin(), sorted.end());
  std::lock_guard<std::mutex> guard(mutex_);
  std::erase_if(lastSent_,
                [&](const auto& entry) { return !std::binary_search(sorted.begin(), sorted.end(), entry.first); });
}

std::optional<int64_t> ProbeBudget::Estimate(const std::vector<RunKey>& keys) {
  int64_t knownSum = 0;
  int64_t known = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const RunKey& key : keys) {
      auto found = lastSent_.find(key);
      if (found == lastSent_.end()) continue;
      knownSum += found->second;
      ++known;
    }
  }
  // Guards the division below; a key noted with 0 probes still counts as known and lowers the
  // mean.
  if (known == 0) return std::nullopt;
  const int64_t unknown = static_cast<int64_t>(keys.size()) - known;
  const double mean = static_cast<double>(knownSum) / static_cast<double>(known);
  // With three keys, two noted at 10 and 21, the mean is 15.5 and the result 31 + 16 = 47.
  return knownSum + std::llround(mean * static_cast<double>(unknown));
}

std::optional<int64_t> ProbeBudget::Longest(const std::vector<RunKey>& keys) {
  std::optional<int64_t> longest;
  std::lock_guard<std::mutex> guard(mutex_);
  for (const RunKey& key : keys) {
    auto found = lastSent_.find(key);
    // A noted 0 is still a value, so the caller's max_hops x ping_count fallback applies only when
    // no key is noted.
    if (found != lastSent_.end() && (!longest || found->second > *longest)) longest = found->second;
  }
  return longest;
}

size_t ProbeBudget::size() {
  std::lock_guard<std::mutex> guard(mutex_);
  return lastSent_.size();
}

// The bound is inclusive: at 10 per second over 60 s, 600 probes fit and 601 do not.
bool ProbesFit(int64_t probes, int64_t rate, std::chrono::seconds interval) {
  // In floating point: rate times interval may leave 64 bits.
  return static_cast<double>(probes) <= static_cast<double>(rate) * static_cast<double>(interval.count());
}
