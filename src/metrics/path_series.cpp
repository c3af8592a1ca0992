// Turning reports into per-path and per-hop gauges.
#include "metrics/path_series.h"

#include <chrono>
#include <iterator>
#include <span>
#include <string_view>

#include "packet/ip_address.h"
#include "run/onward_loss.h"

namespace hopvane::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

double Seconds(Nanos nanos) { return std::chrono::duration<double>(std::chrono::nanoseconds(nanos)).count(); }

MetricFamily Gauges(std::string name, std::string help) {
  MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = MetricType::Gauge;
  return family;
}

constexpr std::string_view kCutMark = "\u2026";

PathKey BoundedKey(const PathKey& key) {
  return {BoundedLabelValue(key.targetNode),
          BoundedLabelValue(key.op),
          BoundedLabelValue(key.src),
          BoundedLabelValue(key.dst),
          key.protocol,
          key.port};
}

// Series a path is served as: three per path, two per hop for the losses
// and four more per hop that answered.
size_t SeriesOf(const auto& path) {
  size_t series = 3;
  for (const auto& hop : path.hops) series += hop.answered ? 6 : 2;
  return series;
}

std::vector<ClientMetric::Label> PathLabels(const PathKey& key) {
  const std::string port = key.protocol == ProbeProtocol::kIcmp ? std::string() : std::to_string(key.port);
  return {{"target_node", key.targetNode},
          {"operator", key.op},
          {"src", key.src},
          {"dst", key.dst},
          {"protocol", ProbeProtocolName(key.protocol)},
          {"port", port}};
}

void AddSample(MetricFamily& family, const std::vector<ClientMetric::Label>& labels, double value) {
  ClientMetric metric;
  metric.label = labels;
  metric.gauge.value = value;
  family.metric.push_back(std::move(metric));
}

}  // namespace

std::string BoundedLabelValue(const std::string& value) {
  if (value.size() <= kMaxLabelValueBytes) return value;
  size_t kept = kMaxLabelValueBytes - kCutMark.size();
  // Back off to the first byte of a character: a continuation byte is 10xxxxxx.
  while (kept > 0 && (static_cast<unsigned char>(value[kept]) & 0xC0) == 0x80) --kept;
  std::string cut = value.substr(0, kept);
  cut += kCutMark;
  return cut;
}

void PathSeries::BeginCycle() {
  std::lock_guard<std::mutex> guard(mutex_);
  cycle_.clear();
  cycleOpen_ = true;
}

void PathSeries::List(const PathKey& key) {
  std::lock_guard<std::mutex> guard(mutex_);
  PathKey bounded = BoundedKey(key);
  cycle_.insert(bounded);
  listed_.insert(std::move(bounded));
}

void PathSeries::EndCycle() {
  std::vector<std::shared_ptr<const Snapshot>> dropped;  // freed after the lock
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = paths_.begin(); it != paths_.end();) {
    if (cycle_.count(it->first)) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(it->second));
    it = paths_.erase(it);
  }
  listed_.swap(cycle_);
  cycle_.clear();
  cycleOpen_ = false;
}

void PathSeries::Record(const MtrResult& report, std::time_t started) {
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->key = BoundedKey(
      {report.TargetNode, report.Operator, report.SrcAddress, report.DestAddress, report.Protocol, report.Port});
  snapshot->reached = !report.Hops.empty() && AddressEqual(report.Hops.back().Host, report.DestAddress);
  snapshot->startedSeconds = static_cast<double>(started);
  snapshot->hops.reserve(report.Hops.size());
  const std::vector<float> onwardLoss = OnwardLossPercents(std::span<const IcmpHop>(report.Hops));
  for (size_t i = 0; i < report.Hops.size(); ++i) {
    const IcmpHop& hop = report.Hops[i];
    Hop figures;
    figures.ttl = std::to_string(hop.TTL);
    figures.host = BoundedLabelValue(hop.Host);
    figures.lossRatio = static_cast<double>(hop.Loss) / 100.0;
    figures.onwardLossRatio = static_cast<double>(onwardLoss[i]) / 100.0;
    figures.answered = hop.Success;
    figures.lastSeconds = Seconds(hop.LastTime);
    figures.avgSeconds = Seconds(hop.AvgTime);
    figures.bestSeconds = Seconds(hop.BestTime);
    figures.worstSeconds = Seconds(hop.WrstTime);
    snapshot->hops.push_back(std::move(figures));
  }
  std::shared_ptr<const Snapshot> replaced;  // freed after the lock
  std::lock_guard<std::mutex> guard(mutex_);
  // While a cycle is open its tasks may report before the cycle lists
  // them; EndCycle drops what it did not list.
  if (!cycleOpen_ && !listed_.count(snapshot->key)) return;
  auto& slot = paths_[snapshot->key];
  replaced = std::move(slot);
  slot = std::move(snapshot);
}

size_t PathSeries::PathCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return paths_.size();
}

std::vector<MetricFamily> PathSeries::Collect() const {
  // Snapshots are immutable: take references under the lock, build outside.
  std::vector<std::shared_ptr<const Snapshot>> listed;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    listed.reserve(paths_.size());
    for (const auto& [key, snapshot] : paths_) listed.push_back(snapshot);
  }
  std::vector<std::shared_ptr<const Snapshot>> paths;
  paths.reserve(listed.size());
  size_t series = 0;
  size_t notServed = 0;
  for (auto& snapshot : listed) {
    // A path is served whole or not at all; a smaller one further on may
    // still fit.
    const size_t more = SeriesOf(*snapshot);
    if (series + more > maxSeries_) {
      ++notServed;
      continue;
    }
    series += more;
    paths.push_back(std::move(snapshot));
  }
  std::vector<MetricFamily> families;
  families.push_back(Gauges("hopvane_path_reached", "1 when the last hop of the latest report is the destination."));
  families.push_back(Gauges("hopvane_path_hops", "Hops in the latest report of the path."));
  families.push_back(Gauges("hopvane_path_last_measurement_timestamp_seconds",
                            "When the measurement of the latest report began, in seconds since the epoch."));
  families.push_back(Gauges("hopvane_hop_loss_ratio", "Share of the probes of this hop that got no answer."));
  families.push_back(Gauges("hopvane_hop_onward_loss_ratio",
                            "Loss of the path from this hop on: the least loss among this hop and the answering "
                            "hops after it. Below hopvane_hop_loss_ratio where the router limits or skips its own "
                            "answers."));
  families.push_back(Gauges("hopvane_hop_rtt_last_seconds", "Round-trip time of the hop's last answered probe."));
  families.push_back(Gauges("hopvane_hop_rtt_avg_seconds", "Average round-trip time of the hop's answered probes."));
  families.push_back(Gauges("hopvane_hop_rtt_best_seconds", "Shortest round-trip time of the hop."));
  families.push_back(Gauges("hopvane_hop_rtt_worst_seconds", "Longest round-trip time of the hop."));
  families.push_back(Gauges("hopvane_paths_not_served",
                            "Paths left out of this scrape because their series would pass the limit per scrape."));
  MetricFamily& reached = families[0];
  MetricFamily& hopCount = families[1];
  MetricFamily& timestamp = families[2];
  MetricFamily& loss = families[3];
  MetricFamily& onwardLoss = families[4];
  MetricFamily& last = families[5];
  MetricFamily& avg = families[6];
  MetricFamily& best = families[7];
  MetricFamily& worst = families[8];

  size_t hops = 0;
  for (const auto& path : paths) hops += path->hops.size();
  for (size_t i = 0; i < 3; ++i) families[i].metric.reserve(paths.size());
  for (size_t i = 3; i < 9; ++i) families[i].metric.reserve(hops);
  AddSample(families[9], {}, static_cast<double>(notServed));
  for (const auto& path : paths) {
    std::vector<ClientMetric::Label> labels = PathLabels(path->key);
    AddSample(reached, labels, path->reached ? 1 : 0);
    AddSample(hopCount, labels, static_cast<double>(path->hops.size()));
    AddSample(timestamp, labels, path->startedSeconds);
    const size_t ttlLabel = labels.size();
    labels.push_back({"ttl", ""});
    labels.push_back({"host", ""});
    for (const Hop& hop : path->hops) {
      labels[ttlLabel].value = hop.ttl;
      labels[ttlLabel + 1].value = hop.host;
      AddSample(loss, labels, hop.lossRatio);
      AddSample(onwardLoss, labels, hop.onwardLossRatio);
      if (!hop.answered) continue;
      AddSample(last, labels, hop.lastSeconds);
      AddSample(avg, labels, hop.avgSeconds);
      AddSample(best, labels, hop.bestSeconds);
      AddSample(worst, labels, hop.worstSeconds);
    }
  }
  return families;
}

}  // namespace hopvane::metrics
