// The daemon's probe rate: one process-wide sequence of send slots, 1/rate
// apart, that every probe of either engine takes before it goes out, first
// come first served. Routers police the ICMP errors they send (a few hundred
// a second, or one a second per source after a short burst); probes that all
// runs fire in the same instant lose most of their answers, where the same
// probes spread over the interval get them.
//
// A slot is the later of "now" and one gap after the slot taken last: a
// pacer left idle saves no credit, so there are never bursts beyond the
// runs of slots a sender takes together (ClaimRun, at most a span of them,
// which a sender keeps a span apart). A rate of 0
// turns the pacer off: every claim is answered at once, without a lock.
//
// Thread-safe. The clock is given at construction so that the slot
// arithmetic can be shown with made-up times.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

class ProbePacer {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunction = std::function<Clock::time_point()>;

  explicit ProbePacer(NowFunction now = Clock::now);
  ProbePacer(const ProbePacer&) = delete;
  ProbePacer& operator=(const ProbePacer&) = delete;

  // Probes per second from now on; 0 (or less) is no limit. Slots taken
  // already keep their times.
  void SetRate(int64_t probesPerSecond);
  int64_t rate() const { return rate_.load(std::memory_order_relaxed); }

  // How a sender that sends paced probes in batches spaces them: batches at
  // least this far apart, each of at most this much of slots (ClaimRun's
  // span). 50 ms until set.
  void SetBatchSpan(std::chrono::nanoseconds span);
  std::chrono::nanoseconds batch_span() const {
    return std::chrono::nanoseconds(batch_span_.load(std::memory_order_relaxed));
  }

  // Takes the next slot and returns its time, or nullopt when the pacer is
  // off (send now). The slot is the caller's whether or not it uses it.
  [[nodiscard]] std::optional<Clock::time_point> Claim();
  // Slots taken together: `count` of them in a row, the last at `last`.
  struct SlotRun {
    Clock::time_point last;
    size_t count = 0;
    Clock::duration gap{};  // between slots, at the rate of the claim
  };
  // Takes up to `most` slots in a row at once, one gap apart, but no more
  // than `span` holds at the rate (always one). The run ends at the later
  // of now and as many gaps after the slot taken last: a sender that sends
  // them all together at the last one's time never sends ahead of the rate,
  // wakes once for them, and after a quiet spell sends them at once (the
  // slots then reach back into the spell, never before the slot taken
  // last). nullopt when the pacer is off.
  [[nodiscard]] std::optional<SlotRun> ClaimRun(size_t most, Clock::duration span);
  // Blocks the calling thread until a slot of its own has come; returns at
  // once when the pacer is off.
  void WaitForSlot();

 private:
  const NowFunction now_;
  std::atomic<int64_t> rate_{0};
  std::atomic<int64_t> batch_span_{std::chrono::nanoseconds(std::chrono::milliseconds(50)).count()};
  std::mutex mutex_;
  std::optional<Clock::time_point> last_;  // the slot taken last
};

// The batch span for a cycle whose longest run sends `probes` probes: a
// run sends at most one probe a batch, so at this span it takes at most
// half the interval. 100 ms or a whole fraction of it, so that batches a
// span apart, each of a span of slots, never put more than the rate allows
// into any 100 ms.
[[nodiscard]] std::chrono::nanoseconds PacedBatchSpan(int64_t probes, std::chrono::seconds interval);

// The daemon's one pacer; the measurement server sets its rate and batch
// span each cycle.
ProbePacer& ProcessProbePacer();
