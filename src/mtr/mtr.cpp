// The path measurement run: rounds of probes and their bookkeeping.
#include "mtr/mtr.h"

#include <chrono>
#include <vector>

#include "metrics/daemon_metrics.h"
#include "mtr/ip_address.h"
#include "mtr/task_id.h"

namespace {

constexpr int64_t kSequence = 0;

// Saturates rather than overflows: a timeout_ms too long (or too negative)
// for a nanosecond count becomes the longest (shortest) one.
std::chrono::nanoseconds ProbeTimeout(std::chrono::milliseconds timeout) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  constexpr milliseconds kLongest = std::chrono::duration_cast<milliseconds>(nanoseconds::max());
  constexpr milliseconds kShortest = std::chrono::duration_cast<milliseconds>(nanoseconds::min());
  if (timeout > kLongest) return nanoseconds::max();
  if (timeout < kShortest) return nanoseconds::min();
  return timeout;
}

void RecordAnswer(MtrReturn& entry, const std::string& responder, std::chrono::nanoseconds elapsed) {
  constexpr std::chrono::nanoseconds kNone{0};
  entry.SuccSum += 1;
  entry.Host = responder;
  entry.LastTime = elapsed;
  if (entry.WrstTime == kNone || elapsed > entry.WrstTime) entry.WrstTime = elapsed;
  if (entry.BestTime == kNone || elapsed < entry.BestTime) entry.BestTime = elapsed;
  entry.AllTime += elapsed;
  // Whole microseconds: the sum is cut to microseconds before the division.
  entry.AvgTime = std::chrono::duration_cast<std::chrono::microseconds>(entry.AllTime) / entry.SuccSum;
  entry.Success = true;
}

// In single precision step by step; the last bit shows in the report
// (6 lost of 10 is 60.000004).
float LossPercent(int64_t sent, int64_t answered) {
  const float lost = static_cast<float>(sent - answered);
  const float quotient = lost / static_cast<float>(sent);
  return quotient * 100.0f;
}

IcmpHop MakeHop(const MtrReturn& entry, int64_t sent) {
  IcmpHop hop;
  hop.Success = entry.Success;
  hop.Address = entry.Host;
  hop.Host = entry.Host;
  hop.N = 0;
  hop.TTL = entry.TTL;
  hop.Snt = sent;
  hop.LastTime = entry.LastTime.count();
  hop.AvgTime = entry.AvgTime.count();
  hop.BestTime = entry.BestTime.count();
  hop.WrstTime = entry.WrstTime.count();
  hop.Loss = LossPercent(sent, entry.SuccSum);
  return hop;
}

}  // namespace

MtrResult RunMtr(const std::string& source, const std::string& destination, MtrOptions& options,
                 const ProbeFunction& probe) {
  MtrResult result;
  result.SrcAddress = GetDefaultSrcAddr(source, destination);
  result.DestAddress = destination;

  const TaskIdLease task_id = ProcessTaskIds().Acquire();
  const std::chrono::nanoseconds timeout = ProbeTimeout(options.Timeout());
  const int64_t max_hops = options.MaxHops();
  const int64_t rounds = options.SntSize();

  // Slot t-1 holds TTL t; slots fill in TTL order, so there are no gaps.
  std::vector<MtrReturn> table;
  const ProbeCounter probes(destination);
  for (int64_t round = 0; round < rounds; ++round) {
    for (int64_t ttl = 1; ttl < max_hops; ++ttl) {
      if (static_cast<int64_t>(table.size()) < ttl) {
        MtrReturn entry;
        entry.TTL = ttl;
        table.push_back(std::move(entry));
      }
      IcmpResult answer = probe(source, destination, ttl, task_id.value(), timeout, kSequence);
      probes.Count(answer.success);
      if (!answer.success) continue;
      RecordAnswer(table[ttl - 1], answer.address, answer.elapsed);
      if (AddressEqual(answer.address, destination)) break;
    }
  }

  for (const MtrReturn& entry : table) {
    result.Hops.push_back(MakeHop(entry, options.SntSize()));
    if (AddressEqual(entry.Host, destination)) break;
  }
  return result;
}

MtrResult RunMtr(const std::string& source, const std::string& destination, MtrOptions& options) {
  return RunMtr(source, destination, options, Icmp);
}
