// Whether a cycle's probes fit the interval at the probe rate. The server
// notes, per target, how many probes its last finished run sent
// (MtrResult::ProbesSent: a target whose probes cannot leave the host, with
// no route say, sends none); at the start of a paced cycle the sum over the
// cycle's targets estimates what the cycle will send. Targets with no
// finished run yet count as the mean of those known; while none is known
// there is no estimate.
//
// Thread-safe: runs finish on their own threads while the server's task
// estimates.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "server/run_key.h"

class ProbeBudget {
 public:
  // The probes the latest finished run of `key` sent.
  void Record(const RunKey& key, int64_t probesSent);
  // Forgets every target not in `keys`, so the notes stay as many as the
  // targets (plus runs that finish after their target left the list).
  void KeepOnly(const std::vector<RunKey>& keys);
  // The probes a cycle of `keys` is expected to send, or nullopt while no
  // key has a finished run. A key listed twice counts twice.
  [[nodiscard]] std::optional<int64_t> Estimate(const std::vector<RunKey>& keys);
  // The most probes the latest run of any of `keys` sent, or nullopt while
  // none has a finished run.
  [[nodiscard]] std::optional<int64_t> Longest(const std::vector<RunKey>& keys);
  size_t size();

 private:
  std::mutex mutex_;
  std::map<RunKey, int64_t> lastSent_;
};

// Whether `probes` can go out in `interval` at `rate` per second.
[[nodiscard]] bool ProbesFit(int64_t probes, int64_t rate, std::chrono::seconds interval);
