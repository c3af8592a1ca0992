// The rounds of one path measurement and their bookkeeping.
#include "run/mtr_run.h"

#include <sys/random.h>

#include <algorithm>
#include <random>

#include "packet/ip_address.h"
#include "run/source_address.h"

namespace {

// A TTL (hop limit) is one byte of the IP header: no probe can go beyond 255,
// so a larger max_hops probes as 256 does, and a run's table never holds
// more than 255 TTLs, however large the setting.
constexpr int64_t kMaxHopsThatCanBeProbed = 256;

// From the kernel's random pool; a run never waits for it to fill.
uint16_t UnpredictableSequence() {
  uint16_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
  std::random_device device;
  return static_cast<uint16_t>(device());
}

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
  auto known = std::find_if(entry.Responders.begin(), entry.Responders.end(),
                            [&](const HopResponder& seen) { return seen.Host == responder; });
  if (known == entry.Responders.end()) {
    entry.Responders.push_back({responder, 1});
  } else {
    ++known->Answers;
  }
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
  hop.Responders = entry.Responders;
  return hop;
}

}  // namespace

MtrRun::MtrRun(std::string source, std::string destination, MtrOptions& options)
    : source_(std::move(source)),
      destination_(std::move(destination)),
      protocol_(options.Protocol()),
      port_(options.Port()),
      source_port_(options.SourcePort()),
      flow_checksum_(options.FlowChecksum()),
      timeout_(ProbeTimeout(options.Timeout())),
      max_hops_(std::min(options.MaxHops(), kMaxHopsThatCanBeProbed)),
      rounds_(options.SntSize()),
      sequence_(UnpredictableSequence()) {}

std::optional<int64_t> MtrRun::NextTtl() const {
  if (round_ >= rounds_ || ttl_ >= max_hops_) return std::nullopt;
  return ttl_;
}

void MtrRun::Record(const IcmpResult& answer) {
  if (static_cast<int64_t>(table_.size()) < ttl_) {
    MtrReturn entry;
    entry.TTL = ttl_;
    table_.push_back(std::move(entry));
  }
  if (answer.sent) ++probesSent_;
  if (answer.success) ++probesAnswered_;
  quiet_.reset();
  if (protocol_ == ProbeProtocol::kUdp && answer.sent && !answer.success) quiet_ = timeout_;
  if (protocol_ == ProbeProtocol::kUdp && answer.unmarked) quiet_ = std::chrono::nanoseconds::zero();
  bool reached = false;
  if (answer.success) {
    RecordAnswer(table_[ttl_ - 1], answer.address, answer.elapsed);
    reached = answer.refused || AddressEqual(answer.address, destination_);
    if (answer.refused && (refused_ttl_ == 0 || ttl_ < refused_ttl_)) refused_ttl_ = ttl_;
  }
  Advance(reached);
}

// A round ends at the destination or at the last TTL.
void MtrRun::Advance(bool destination_answered) {
  ++sequence_;
  ++ttl_;
  if (destination_answered || ttl_ >= max_hops_) {
    ++round_;
    ttl_ = 1;
  }
}

MtrResult MtrRun::Finish() {
  MtrResult result;
  result.SrcAddress = GetDefaultSrcAddr(source_, destination_);
  result.DestAddress = destination_;
  result.Protocol = protocol_;
  result.Port = port_;
  result.ProbesSent = probesSent_;
  result.ProbesAnswered = probesAnswered_;
  // Rounds whose answer from the destination or the refusing router was
  // lost probed the TTLs beyond it; nothing there is on the path.
  for (const MtrReturn& entry : table_) {
    result.Hops.push_back(MakeHop(entry, rounds_));
    if (AddressEqual(entry.Host, destination_) || entry.TTL == refused_ttl_) break;
  }
  return result;
}
