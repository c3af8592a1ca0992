// Send slots for probes, spaced by the configured rate.
#include "probing/probe_pacer.h"

#include <algorithm>
#include <thread>

#include "base/no_destructor.h"

namespace {

// A rate above a billion a second has slots closer than the clock resolves:
// they all fall on one instant, which is as good as no limit.
std::chrono::nanoseconds Gap(int64_t rate) { return std::chrono::nanoseconds(std::chrono::seconds(1)) / rate; }

}  // namespace

ProbePacer::ProbePacer(NowFunction now) : now_(std::move(now)) {}

void ProbePacer::SetRate(int64_t probesPerSecond) {
  rate_.store(probesPerSecond > 0 ? probesPerSecond : 0, std::memory_order_relaxed);
}

void ProbePacer::SetBatchSpan(std::chrono::nanoseconds span) {
  batch_span_.store(span.count() > 0 ? span.count() : 0, std::memory_order_relaxed);
}

std::optional<ProbePacer::Clock::time_point> ProbePacer::Claim() {
  const int64_t rate = rate_.load(std::memory_order_relaxed);
  if (rate == 0) return std::nullopt;
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> guard(mutex_);
  Clock::time_point slot = now;
  if (last_ && *last_ + Gap(rate) > slot) slot = *last_ + Gap(rate);
  last_ = slot;
  return slot;
}

std::optional<ProbePacer::SlotRun> ProbePacer::ClaimRun(size_t most, Clock::duration span) {
  const int64_t rate = rate_.load(std::memory_order_relaxed);
  if (rate == 0) return std::nullopt;
  const Clock::time_point now = now_();
  const std::chrono::nanoseconds gap = Gap(rate);
  size_t count = 1;
  if (gap > std::chrono::nanoseconds::zero()) {
    // `fit` slots a gap apart follow each other `fit` gaps apart: each
    // span holds one run, never a slot more than the rate.
    const auto fit = span / gap;
    if (fit > 1) count = static_cast<size_t>(std::min<int64_t>(fit, static_cast<int64_t>(std::max<size_t>(most, 1))));
  } else {
    count = std::max<size_t>(most, 1);
  }
  std::lock_guard<std::mutex> guard(mutex_);
  // The run ends now if the slots since the last one taken hold it: the
  // run then goes out at once, and credit never reaches back further than
  // the run itself (less than a span).
  Clock::time_point last = now;
  if (last_ && *last_ + gap * static_cast<int64_t>(count) > last) last = *last_ + gap * static_cast<int64_t>(count);
  last_ = last;
  return SlotRun{last, count, gap};
}

void ProbePacer::WaitForSlot() {
  if (std::optional<Clock::time_point> slot = Claim()) std::this_thread::sleep_until(*slot);
}

std::chrono::nanoseconds PacedBatchSpan(int64_t probes, std::chrono::seconds interval) {
  constexpr std::chrono::nanoseconds kWindow = std::chrono::milliseconds(100);
  if (probes <= 0 || interval.count() <= 0) return kWindow / 2;
  const std::chrono::nanoseconds wanted = std::chrono::nanoseconds(interval) / (2 * probes);
  if (wanted <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds(1);
  // The smallest number of batches a window holds that gives no more than
  // `wanted`, and one at least.
  const int64_t batches = (kWindow.count() + wanted.count() - 1) / wanted.count();
  return kWindow / std::max<int64_t>(batches, 1);
}

ProbePacer& ProcessProbePacer() {
  // Never destroyed: detached runs may still send while the process ends.
  static NoDestructor<ProbePacer> pacer;
  return pacer.get();
}
