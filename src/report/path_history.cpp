#include "report/path_history.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <tuple>

#include "packet/ip_address.h"
#include "run/onward_loss.h"

namespace {

constexpr double kNanosPerMs = 1e6;

// Snt beyond this weighs no more. A line may say anything up to INT64_MAX,
// and the answered probes of a window are summed; with this bound the sum
// stays within int64_t for 2^31 reports, more than memory holds. (The
// daemon sends a few probes per hop; a negative count, which a negative
// ping_count leaves, weighs nothing.)
constexpr int64_t kMaxCountedSnt = int64_t{1} << 32;

HostId InternHost(PathHistory& path, std::unordered_map<std::string, HostId>& index, const std::string& host) {
  if (host == "???") return kNoAnswer;
  auto [at, added] = index.try_emplace(host, static_cast<HostId>(path.hosts.size()));
  if (added) path.hosts.push_back(host);
  return at->second;
}

// Over the cells in TTL order, so a line whose hops are out of order, or
// that skips a TTL (an unanswered one), gets the loss its TTLs say. A cell
// answered when it has a host: the daemon writes "???" exactly for the hops
// whose Success is false.
void SetOnwardLoss(std::span<HopCell> cells) {
  std::vector<HopLoss> losses;
  losses.reserve(cells.size());
  for (const HopCell& cell : cells) losses.push_back({cell.host != kNoAnswer, cell.lossPercent});
  const std::vector<float> onward = OnwardLossPercents(std::span<const HopLoss>(losses));
  for (size_t ttl = 0; ttl < cells.size(); ++ttl) cells[ttl].onwardLossPercent = onward[ttl];
}

// Marks the changes and counts them (see the header for what a change is).
void FindChanges(PathHistory& path) {
  std::vector<HostId> known;  // by TTL - 1; kNoAnswer where none seen yet
  path.changes = 0;
  for (size_t i = 0; i < path.samples.size(); ++i) {
    ReportSample& sample = path.samples[i];
    sample.changed = false;
    for (uint32_t hop = 0; hop < sample.hopCount; ++hop) {
      const HostId host = path.cells[sample.firstCell + hop].host;
      if (host == kNoAnswer) continue;
      if (hop >= known.size()) known.resize(hop + 1, kNoAnswer);
      if (known[hop] != kNoAnswer && known[hop] != host) sample.changed = true;
      known[hop] = host;
    }
    if (sample.reached && known.size() > sample.hopCount) known.resize(sample.hopCount);
    if (sample.changed) ++path.changes;
  }
}

WallSeconds MedianStep(const std::vector<ReportSample>& samples) {
  std::vector<WallSeconds> gaps;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i].time > samples[i - 1].time) gaps.push_back(samples[i].time - samples[i - 1].time);
  }
  if (gaps.empty()) return 60;
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
  return gaps[gaps.size() / 2];
}

}  // namespace

bool ReportSelection::Takes(const DecodedReport& decoded) const {
  if (since && decoded.time < *since) return false;
  if (until && decoded.time > *until) return false;
  if (targets.empty()) return true;
  const MtrResult& report = decoded.report;
  return std::any_of(targets.begin(), targets.end(), [&](const std::string& target) {
    return target == report.TargetNode || target == report.DestAddress;
  });
}

bool ReportCollector::Add(DecodedReport decoded) {
  if (!selection_.Takes(decoded)) return false;
  const MtrResult& report = decoded.report;
  report_model::PathKey key{report.NodeName,    report.TargetNode, report.Operator, report.SrcAddress,
                            report.DestAddress, report.Protocol,   report.Port};
  auto [found, added] = pathIndex_.try_emplace(std::move(key), paths_.size());
  if (added) {
    paths_.emplace_back();
    paths_.back().key = found->first;
    hostIndex_.emplace_back();
    latestTime_.push_back(0);
  }
  PathHistory& path = paths_[found->second];
  auto& hostIndex = hostIndex_[found->second];

  ReportSample sample;
  sample.time = decoded.time;
  sample.firstCell = static_cast<uint32_t>(path.cells.size());
  // The daemon lists TTL 1, 2, ... in order; place hops by their TTL anyway,
  // so a hand-edited or reordered line cannot shift the picture.
  for (const IcmpHop& hop : report.Hops) {
    const size_t slot = static_cast<size_t>(std::min<int64_t>(hop.TTL, 255)) - 1;
    if (slot >= sample.hopCount) {
      sample.hopCount = static_cast<uint32_t>(slot + 1);
      path.cells.resize(sample.firstCell + sample.hopCount);
    }
    path.cells[sample.firstCell + slot] = HopCell{InternHost(path, hostIndex, hop.Host), hop.Loss};
    if (!sample.reached && AddressEqual(hop.Host, report.DestAddress)) {
      sample.reached = true;
      sample.destLossPercent = hop.Loss;
      sample.destBestMs = static_cast<double>(hop.BestTime) / kNanosPerMs;
      sample.destAvgMs = static_cast<double>(hop.AvgTime) / kNanosPerMs;
      sample.destWorstMs = static_cast<double>(hop.WrstTime) / kNanosPerMs;
      const int64_t sent = std::clamp<int64_t>(hop.Snt, 0, kMaxCountedSnt);
      sample.destAnswered = std::llround(static_cast<double>(sent) * (100.0 - hop.Loss) / 100.0);
    }
  }
  SetOnwardLoss(std::span<HopCell>(path.cells).subspan(sample.firstCell, sample.hopCount));
  path.samples.push_back(sample);
  WallSeconds& latest = latestTime_[found->second];
  if (path.samples.size() == 1 || decoded.time >= latest) {
    latest = decoded.time;
    path.last = std::move(decoded.report);
  }
  ++taken_;
  return true;
}

std::vector<PathHistory> ReportCollector::Finish() {
  std::vector<PathHistory> paths = std::move(paths_);
  paths_.clear();
  pathIndex_.clear();
  hostIndex_.clear();
  latestTime_.clear();
  std::vector<PathSummary> summaries;
  for (PathHistory& path : paths) {
    std::stable_sort(path.samples.begin(), path.samples.end(),
                     [](const ReportSample& a, const ReportSample& b) { return a.time < b.time; });
    FindChanges(path);
    path.step = MedianStep(path.samples);
  }
  std::vector<size_t> order(paths.size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
    summaries.push_back(Summarize(paths[i]));
  }
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return WorseThan(paths[a], summaries[a], paths[b], summaries[b]); });
  std::vector<PathHistory> sorted;
  sorted.reserve(paths.size());
  for (size_t i : order) sorted.push_back(std::move(paths[i]));
  return sorted;
}

PathSummary Summarize(const PathHistory& path) {
  PathSummary summary;
  summary.reports = path.samples.size();
  summary.changes = path.changes;
  summary.lastTimestamp = path.last.Timestamp;
  if (path.samples.empty()) return summary;
  double lossSum = 0, rttSum = 0;
  int64_t answered = 0;
  for (const ReportSample& sample : path.samples) {
    lossSum += sample.destLossPercent;
    rttSum += sample.destAvgMs * static_cast<double>(sample.destAnswered);
    answered += sample.destAnswered;
  }
  summary.destLossPercent = lossSum / static_cast<double>(path.samples.size());
  if (answered > 0) summary.destAvgMs = rttSum / static_cast<double>(answered);
  // The latest sample is the one `last` was taken from: the last of the
  // latest time, which the stable sort left last.
  const ReportSample& latest = path.samples.back();
  summary.lastReached = latest.reached;
  summary.lastHopCount = latest.hopCount;
  return summary;
}

bool WorseThan(const PathHistory& a, const PathSummary& sa, const PathHistory& b, const PathSummary& sb) {
  const auto rank = [](const PathSummary& s) {
    return std::make_tuple(!s.lastReached, s.destLossPercent, s.changes, s.destAvgMs.value_or(-1));
  };
  const auto ra = rank(sa), rb = rank(sb);
  if (ra != rb) return ra > rb;
  return a.key < b.key;
}
