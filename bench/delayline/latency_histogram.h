// A distribution of small non-negative time errors in whole microseconds,
// with exact count, maximum and the number past one millisecond, the bound
// the delay line has to keep.
#pragma once

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

class LatencyHistogram {
 public:
  static constexpr int64_t kBoundUs = 1000;

  void Add(int64_t error_ns) {
    int64_t us = std::max<int64_t>(error_ns, 0) / 1000;
    ++buckets_[std::min<int64_t>(us, kBuckets - 1)];
    ++count_;
    max_us_ = std::max(max_us_, us);
    if (us > kBoundUs) ++over_bound_;
  }
  void Reset() { *this = LatencyHistogram(); }

  uint64_t count() const { return count_; }
  uint64_t over_bound() const { return over_bound_; }
  int64_t max_us() const { return max_us_; }

  // The smallest error (us) that at least fraction q of the samples do not
  // exceed; errors past the last bucket report the maximum.
  int64_t Quantile(double q) const {
    if (count_ == 0) return 0;
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(count_ - 1)) + 1;
    uint64_t seen = 0;
    for (int64_t us = 0; us < kBuckets; ++us) {
      seen += buckets_[us];
      if (seen >= rank) return us == kBuckets - 1 ? max_us_ : us;
    }
    return max_us_;
  }

  // One line of KEY=VALUE pairs, every key starting with prefix.
  std::string Summary(const std::string& prefix) const {
    char line[512];
    std::snprintf(line, sizeof line,
                  "%sCOUNT=%" PRIu64 " %sP50_US=%" PRId64 " %sP90_US=%" PRId64 " %sP99_US=%" PRId64
                  " %sP999_US=%" PRId64 " %sMAX_US=%" PRId64 " %sOVER_1MS=%" PRIu64,
                  prefix.c_str(), count_, prefix.c_str(), Quantile(0.5), prefix.c_str(), Quantile(0.9), prefix.c_str(),
                  Quantile(0.99), prefix.c_str(), Quantile(0.999), prefix.c_str(), max_us_, prefix.c_str(),
                  over_bound_);
    return line;
  }

 private:
  static constexpr int64_t kBuckets = 20001;  // 0..20 ms in 1 us steps, then one overflow
  std::array<uint64_t, kBuckets> buckets_{};
  uint64_t count_ = 0;
  uint64_t over_bound_ = 0;
  int64_t max_us_ = 0;
};
