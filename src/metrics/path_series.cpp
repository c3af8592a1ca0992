// Turning reports into path and hop series, and choosing whose hop series a
// scrape serves.
#include "metrics/path_series.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <span>
#include <string_view>

#include "packet/ip_address.h"
#include "run/onward_loss.h"
#include "run/report_links.h"

namespace hopvane::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Prometheus time series are in seconds, so every time taken from a report goes through here:
// 1500000 ns becomes 0.0015.
double Seconds(Nanos nanos) { return std::chrono::duration<double>(std::chrono::nanoseconds(nanos)).count(); }

// Makes a family without samples; AddSample later reads its type to pick the field a value goes
// into, so a counter must be declared as one here.
MetricFamily Family(std::string name, std::string help, MetricType type = MetricType::Gauge) {
  MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  return family;
}

// Three bytes in UTF-8, which BoundedLabelValue takes off the limit so that the mark fits within
// it.
constexpr std::string_view kCutMark = "\u2026";

// List and MakeSnapshot both build their keys through this cut, so a listed path and its report
// compare equal even when a name is too long. If one of them used the raw texts, Record would find
// such a path unlisted and drop its reports.
PathKey BoundedKey(const PathKey& key) {
  return {BoundedLabelValue(key.targetNode),
          BoundedLabelValue(key.op),
          BoundedLabelValue(key.src),
          BoundedLabelValue(key.dst),
          key.protocol,
          key.port};
}

std::vector<ClientMetric::Label> PathLabels(const PathKey& key) {
  // The port label is present for icmp too, with an empty value, which Prometheus treats like an
  // absent label.
  const std::string port = key.protocol == ProbeProtocol::kIcmp ? std::string() : std::to_string(key.port);
  return {{"target_node", key.targetNode},
          {"operator", key.op},
          {"src", key.src},
          {"dst", key.dst},
          {"protocol", ProbeProtocolName(key.protocol)},
          {"port", port}};
}

// Appends one sample to the family. The value goes into the counter or the gauge field according
// to the family's type, and the labels are copied, so callers may change and reuse their vector
// afterwards.
void AddSample(MetricFamily& family, const std::vector<ClientMetric::Label>& labels, double value) {
  ClientMetric metric;
  metric.label = labels;
  if (family.type == MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(std::move(metric));
}

// The addresses that answered `hop`, with their counts. A report made by
// hand (a test, a tool) may name only the last one, Host: it stands for
// every answer then.
std::vector<HopResponder> RespondersOf(const IcmpHop& hop) {
  if (!hop.Success) return {};
  if (!hop.Responders.empty()) return hop.Responders;
  // Loss is a percentage, so the answers are worked back from the probes sent: 10 sent with a loss
  // of 30 give 10 * 70 / 100 = 7.
  const double answered = static_cast<double>(hop.Snt) * (100.0 - static_cast<double>(hop.Loss)) / 100.0;
  // The hop did answer, so the count is at least 1 even where rounding would give 0.
  return {{hop.Host, std::max<int64_t>(1, std::llround(answered))}};
}

// Series of a path whatever the budget: reached, hops, timestamp, loss,
// identity and its changes, and the two round-trip times of a destination
// that answered.
size_t PathSeriesOf(bool reached) { return reached ? 8 : 6; }

// FNV-1a, 64 bits: fixed, so an identity is the same everywhere.
class Fnv1a {
 public:
  void Add(std::string_view bytes) {
    // Bytes are taken as unsigned, since a sign-extended char above 127 would flip the high bits
    // of the hash and make the result depend on the platform.
    for (unsigned char byte : bytes) {
      hash_ ^= byte;
      hash_ *= 0x100000001b3ULL;
    }
  }
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 0xcbf29ce484222325ULL;
};

}  // namespace

std::string BoundedLabelValue(const std::string& value) {
  if (value.size() <= kMaxLabelValueBytes) return value;
  // With the limit of 256 this starts at 253. If byte 253 is the second byte of a two-byte
  // character, the loop steps back to 252, that character goes as a whole, and the result is 255
  // bytes long.
  size_t kept = kMaxLabelValueBytes - kCutMark.size();
  // Back off to the first byte of a character: a continuation byte is 10xxxxxx.
  while (kept > 0 && (static_cast<unsigned char>(value[kept]) & 0xC0) == 0x80) --kept;
  std::string cut = value.substr(0, kept);
  cut += kCutMark;
  return cut;
}

uint64_t PathIdentity(const MtrResult& report) {
  Fnv1a hash;
  for (const IcmpHop& hop : report.Hops) {
    std::vector<std::string> hosts;
    for (const HopResponder& responder : RespondersOf(hop)) hosts.push_back(responder.Host);
    // Sorted because the order in which responders are listed must not count as a change of path.
    std::sort(hosts.begin(), hosts.end());
    // Separators no address contains: TTL by TTL, address by address.
    hash.Add(std::to_string(hop.TTL));
    for (const std::string& host : hosts) {
      hash.Add("=");
      hash.Add(host);
    }
    hash.Add(";");
  }
  // A double holds every integer up to 2^53 exactly. Without the mask, two different identities
  // could round to the same gauge value.
  constexpr uint64_t kExactInADouble = (uint64_t{1} << 53) - 1;
  return hash.value() & kExactInADouble;
}

// The budget is atomic, so this needs no lock and never waits for a scrape or a report.
void PathSeries::SetMaxSeries(size_t maxSeries) { maxSeries_ = maxSeries == 0 ? kDefaultMaxSeries : maxSeries; }

// Forgets whatever an unfinished cycle had listed. listed_ stays as it is, so the paths of the
// previous cycle remain known until EndCycle replaces the set.
void PathSeries::BeginCycle() {
  std::lock_guard<std::mutex> guard(mutex_);
  cycle_.clear();
  cycleOpen_ = true;
}

// The key goes into both sets: cycle_ decides what EndCycle keeps, and listed_ lets Record take
// reports of the path. No entry in paths_ is made here, so a listed path has no series before its
// first report.
void PathSeries::List(const PathKey& key) {
  std::lock_guard<std::mutex> guard(mutex_);
  PathKey bounded = BoundedKey(key);
  cycle_.insert(bounded);
  listed_.insert(std::move(bounded));
}

// Keeps the paths listed since BeginCycle and removes the rest; if none were listed, all go. A
// removed path loses its report and change counts too, so they start from 0 if it is listed and
// reported again.
void PathSeries::EndCycle() {
  std::vector<std::shared_ptr<const Snapshot>> dropped;  // freed after the lock
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = paths_.begin(); it != paths_.end();) {
    if (cycle_.count(it->first)) {
      ++it;
      continue;
    }
    // The order here matters: order_ compares through a pointer to the map entry, so its place
    // must go while that entry still exists, and the links are read from the snapshot before it is
    // moved away.
    order_.erase({it->second.trouble, &*it});
    links_.Remove(it->second.snapshot->links);
    dropped.push_back(std::move(it->second.snapshot));
    it = paths_.erase(it);
  }
  // The cycle's list becomes the set Record checks from now on; the swap hands over the nodes
  // without copying keys.
  listed_.swap(cycle_);
  cycle_.clear();
  cycleOpen_ = false;
}

// Works out everything a scrape needs from one report, touching no member, so Record can call it
// before taking the lock.
std::shared_ptr<PathSeries::Snapshot> PathSeries::MakeSnapshot(const MtrResult& report, std::time_t started) {
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->key = BoundedKey(
      {report.TargetNode, report.Operator, report.SrcAddress, report.DestAddress, report.Protocol, report.Port});
  // Reached means that the last hop's address is the destination's. Otherwise, as with a report
  // without hops, the snapshot keeps its defaults: a loss ratio of 1 and no round-trip times.
  snapshot->reached = !report.Hops.empty() && AddressEqual(report.Hops.back().Host, report.DestAddress);
  snapshot->startedSeconds = static_cast<double>(started);
  if (snapshot->reached) {
    const IcmpHop& destination = report.Hops.back();
    snapshot->lossRatio = static_cast<double>(destination.Loss) / 100.0;
    snapshot->rttAvgSeconds = Seconds(destination.AvgTime);
    snapshot->rttWorstSeconds = Seconds(destination.WrstTime);
  }
  snapshot->identity = PathIdentity(report);
  snapshot->hops.reserve(report.Hops.size());
  const std::vector<float> onwardLoss = OnwardLossPercents(std::span<const IcmpHop>(report.Hops));
  for (size_t i = 0; i < report.Hops.size(); ++i) {
    const IcmpHop& hop = report.Hops[i];
    Hop figures;
    figures.ttl = std::to_string(hop.TTL);
    figures.lossRatio = static_cast<double>(hop.Loss) / 100.0;
    figures.onwardLossRatio = static_cast<double>(onwardLoss[i]) / 100.0;
    figures.answered = hop.Success;
    figures.lastSeconds = Seconds(hop.LastTime);
    figures.avgSeconds = Seconds(hop.AvgTime);
    figures.bestSeconds = Seconds(hop.BestTime);
    figures.worstSeconds = Seconds(hop.WrstTime);
    for (const HopResponder& responder : RespondersOf(hop)) {
      figures.responders.push_back({BoundedLabelValue(responder.Host), static_cast<double>(responder.Answers)});
    }
    if (onwardLoss[i] > 0) snapshot->onwardLoss = true;
    // Two losses; four times and two per responder where it answered.
    snapshot->hopSeries += 2 + (figures.answered ? 4 + 2 * figures.responders.size() : 0);
    snapshot->hops.push_back(std::move(figures));
  }
  std::vector<LinkCrossing> links = ReportLinks(report);
  for (LinkCrossing& link : links) {
    link.from = BoundedLabelValue(link.from);
    link.to = BoundedLabelValue(link.to);
  }
  // Merged after the cut, since links whose addresses become equal by cutting would otherwise give
  // two series with the same labels.
  snapshot->links = MergedCrossings(std::move(links));
  return snapshot;
}

// Swaps in the new snapshot and keeps order_ and links_ in step with it, all under one lock, so a
// scrape sees either the old report or the new one. The snapshot is built before the lock, which
// keeps many reporting tasks from waiting on each other's work.
void PathSeries::Record(const MtrResult& report, std::time_t started) {
  std::shared_ptr<Snapshot> snapshot = MakeSnapshot(report, started);
  std::shared_ptr<const Snapshot> replaced;  // freed after the lock
  std::lock_guard<std::mutex> guard(mutex_);
  // While a cycle is open its tasks may report before the cycle lists
  // them; EndCycle drops what it did not list.
  if (!cycleOpen_ && !listed_.count(snapshot->key)) return;
  auto [entry, added] = paths_.try_emplace(snapshot->key);
  PathState& state = entry->second;
  // The old place is found by the old trouble, so it must be erased before trouble changes below.
  // Otherwise the lookup would miss it and the path would stand in the order twice.
  if (!added) order_.erase({state.trouble, &*entry});
  ++state.reports;
  // A first report has nothing to differ from and counts as no change.
  if (state.snapshot && state.snapshot->identity != snapshot->identity) {
    ++state.identityChanges;
    state.changedAtReport = state.reports;
  }
  // With the limit of 3, a change at report 5 counts for reports 5, 6 and 7 (differences 0, 1 and
  // 2) and no longer at 8.
  const bool changedLately =
      state.changedAtReport != 0 && state.reports - state.changedAtReport < kRecentIdentityReports;
  // The first that applies wins: an unreached path with onward loss is ranked as unreached.
  state.trouble = !snapshot->reached ? Trouble::kUnreached
                  : snapshot->onwardLoss ? Trouble::kOnwardLoss
                  : changedLately        ? Trouble::kIdentityChanged
                                         : Trouble::kNone;
  // The tally needs the old links and the new ones together, so this comes before the old snapshot
  // is moved out. A null pointer stands for a first report.
  links_.Replace(state.snapshot ? &state.snapshot->links : nullptr, snapshot->links);
  replaced = std::move(state.snapshot);
  state.snapshot = std::move(snapshot);
  order_.insert({state.trouble, &*entry});
}

// Counts paths that have reported; a listed path still waiting for its first report is not among
// them.
size_t PathSeries::PathCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return paths_.size();
}

size_t PathSeries::LinkCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return links_.size();
}

std::vector<MetricFamily> PathSeries::Collect() const {
  // Snapshots are immutable: take references under the lock, build outside.
  // Every path's snapshot for its path series; the hop series only of the
  // paths served, found by walking the order until the budget is spent.
  struct Served {
    std::shared_ptr<const Snapshot> snapshot;
    // Copied, because it belongs to the PathState that Record changes, not to the immutable
    // snapshot.
    uint64_t identityChanges;
  };
  std::vector<Served> paths;
  std::vector<std::shared_ptr<const Snapshot>> withHops;
  std::vector<LinkFigures> links;
  size_t linksLeftOut = 0;
  // Read once, so the selection below and the budget served as a gauge agree even if SetMaxSeries
  // runs meanwhile.
  const size_t budget = maxSeries_.load();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    paths.reserve(paths_.size());
    size_t series = 3;  // the budget and the paths and links left out
    for (const auto& [key, state] : paths_) {
      paths.push_back({state.snapshot, state.identityChanges});
      // Added without a check against the budget. If the path series alone exceed it, no link
      // fits, nor does any path with hops.
      series += PathSeriesOf(state.snapshot->reached);
    }
    std::vector<LinkFigures> ranked = links_.Ranked();
    auto nextLink = ranked.begin();
    bool linksFull = false;
    // Links in rank order while they fit and `more` takes them.
    const auto takeLinks = [&](auto more) {
      for (; !linksFull && nextLink != ranked.end() && more(*nextLink); ++nextLink) {
        // At 197 series and a budget of 200, one more link would make 201, so the links end here.
        // The flag also makes the later call take none.
        if (series + kLinkSeries > budget) {
          linksFull = true;
          break;
        }
        series += kLinkSeries;
        links.push_back(std::move(*nextLink));
      }
    };
    // Stops at the first link without loss, so it relies on Ranked putting the lossy ones first.
    // nextLink stays there, and the later call goes on from it.
    takeLinks([](const LinkFigures& link) { return link.pathsWithLoss > 0; });
    bool pathsFull = false;
    auto nextPath = order_.begin();
    // Hop series in trouble order while they fit and `more` takes them.
    const auto takePaths = [&](auto more) {
      for (; !pathsFull && nextPath != order_.end() && more(nextPath->first); ++nextPath) {
        const std::shared_ptr<const Snapshot>& snapshot = nextPath->second->second.snapshot;
        // With 10 reached paths and no links, series starts at 3 + 80 = 83. Under a budget of 200,
        // a path of 104 hop series fits and makes 187; a second one would make 291 and ends the
        // list, even if a smaller path follows.
        if (series + snapshot->hopSeries > budget) {
          pathsFull = true;
          break;
        }
        series += snapshot->hopSeries;
        withHops.push_back(snapshot);
      }
    };
    // The order puts kNone last, so this pass ends at the first quiet path, and the final pass
    // resumes from that one after the remaining links had their turn.
    takePaths([](Trouble trouble) { return trouble != Trouble::kNone; });
    takeLinks([](const LinkFigures&) { return true; });
    takePaths([](Trouble) { return true; });
    // The last pass refuses no link for its kind, so whatever remains from nextLink on did not
    // fit.
    linksLeftOut = static_cast<size_t>(ranked.end() - nextLink);
  }
  std::vector<MetricFamily> families;
  families.push_back(Family("hopvane_path_reached", "1 when the last hop of the latest report is the destination."));
  families.push_back(Family("hopvane_path_hops", "Hops in the latest report of the path."));
  families.push_back(Family("hopvane_path_last_measurement_timestamp_seconds",
                            "When the measurement of the latest report began, in seconds since the epoch."));
  families.push_back(Family("hopvane_path_loss_ratio",
                            "Share of the probes to the destination that got no answer from it; 1 when it was not "
                            "reached."));
  families.push_back(
      Family("hopvane_path_rtt_avg_seconds", "Average round-trip time to the destination, when it was reached."));
  families.push_back(
      Family("hopvane_path_rtt_worst_seconds", "Longest round-trip time to the destination, when it was reached."));
  families.push_back(Family("hopvane_path_identity",
                            "A hash of the addresses that answered each TTL: changes when the path's responders do."));
  families.push_back(Family("hopvane_path_identity_changes_total",
                            "Reports of the path whose identity differed from the report before.", MetricType::Counter));
  families.push_back(Family("hopvane_hop_loss_ratio", "Share of the probes of this hop that got no answer."));
  families.push_back(Family("hopvane_hop_onward_loss_ratio",
                            "Loss of the path from this hop on: the least loss among this hop and the answering "
                            "hops after it. Below hopvane_hop_loss_ratio where the router limits or skips its own "
                            "answers."));
  families.push_back(Family("hopvane_hop_rtt_last_seconds", "Round-trip time of the hop's last answered probe."));
  families.push_back(Family("hopvane_hop_rtt_avg_seconds", "Average round-trip time of the hop's answered probes."));
  families.push_back(Family("hopvane_hop_rtt_best_seconds", "Shortest round-trip time of the hop."));
  families.push_back(Family("hopvane_hop_rtt_worst_seconds", "Longest round-trip time of the hop."));
  families.push_back(Family("hopvane_hop_responder_info", "1 for each address that answered probes of this TTL."));
  families.push_back(
      Family("hopvane_hop_responder_answers", "Probes of this TTL that this address answered, in the latest report."));
  families.push_back(Family("hopvane_paths_hops_left_out",
                            "Paths whose hop series this scrape left out: they did not fit metrics.max_series."));
  families.push_back(Family("hopvane_metrics_max_series", "The budget of path and hop series per scrape."));
  families.push_back(Family("hopvane_link_probes_total",
                            "Probes that crossed the link from one answering hop to the next, counted at the next.",
                            MetricType::Counter));
  families.push_back(Family("hopvane_link_lost_probes_total",
                            "Probes lost on the link: the rise of onward loss from one answering hop to the next, "
                            "times the probes sent at the next.",
                            MetricType::Counter));
  families.push_back(Family("hopvane_link_paths", "Paths whose latest report crosses the link."));
  families.push_back(
      Family("hopvane_link_paths_with_loss", "Paths whose latest report crosses the link and loses probes on it."));
  families.push_back(Family("hopvane_links_left_out",
                            "Links whose series this scrape left out: they did not fit metrics.max_series."));
  // Positions in families, in the order of the pushes above. A family added or moved there needs
  // the same change here, or samples land under another name. The reserve loops also rely on each
  // group being contiguous.
  enum {
    kReached,
    kHopCount,
    kTimestamp,
    kPathLoss,
    kPathAvg,
    kPathWorst,
    kIdentity,
    kIdentityChanges,
    kLoss,
    kOnwardLoss,
    kLast,
    kAvg,
    kBest,
    kWorst,
    kResponderInfo,
    kResponderAnswers,
    kLeftOut,
    kBudget,
    kLinkProbes,
    kLinkLost,
    kLinkPaths,
    kLinkPathsWithLoss,
    kLinksLeftOut
  };

  for (size_t i = kReached; i <= kIdentityChanges; ++i) families[i].metric.reserve(paths.size());
  size_t hops = 0;
  for (const auto& path : withHops) hops += path->hops.size();
  // Room for one sample per hop. The responder families may need more where several addresses
  // answered a TTL, and then they grow as usual.
  for (size_t i = kLoss; i <= kResponderAnswers; ++i) families[i].metric.reserve(hops);
  AddSample(families[kLeftOut], {}, static_cast<double>(paths.size() - withHops.size()));
  AddSample(families[kBudget], {}, static_cast<double>(budget));
  AddSample(families[kLinksLeftOut], {}, static_cast<double>(linksLeftOut));
  for (size_t i = kLinkProbes; i <= kLinkPathsWithLoss; ++i) families[i].metric.reserve(links.size());
  for (const LinkFigures& link : links) {
    const std::vector<ClientMetric::Label> labels{{"from", link.key.from}, {"to", link.key.to}};
    AddSample(families[kLinkProbes], labels, link.probes);
    AddSample(families[kLinkLost], labels, link.lostProbes);
    AddSample(families[kLinkPaths], labels, static_cast<double>(link.paths));
    AddSample(families[kLinkPathsWithLoss], labels, static_cast<double>(link.pathsWithLoss));
  }
  for (const Served& served : paths) {
    const Snapshot& path = *served.snapshot;
    const std::vector<ClientMetric::Label> labels = PathLabels(path.key);
    AddSample(families[kReached], labels, path.reached ? 1 : 0);
    AddSample(families[kHopCount], labels, static_cast<double>(path.hops.size()));
    AddSample(families[kTimestamp], labels, path.startedSeconds);
    AddSample(families[kPathLoss], labels, path.lossRatio);
    // An unreached path gets no times at all, since a 0 would read as a very fast answer.
    // PathSeriesOf counts these two series only for reached paths.
    if (path.reached) {
      AddSample(families[kPathAvg], labels, path.rttAvgSeconds);
      AddSample(families[kPathWorst], labels, path.rttWorstSeconds);
    }
    AddSample(families[kIdentity], labels, static_cast<double>(path.identity));
    AddSample(families[kIdentityChanges], labels, static_cast<double>(served.identityChanges));
  }
  for (const auto& path : withHops) {
    std::vector<ClientMetric::Label> labels = PathLabels(path->key);
    const size_t ttlLabel = labels.size();
    // One vector serves all hops of the path: the ttl label keeps this position and only its value
    // changes.
    labels.push_back({"ttl", ""});
    for (const Hop& hop : path->hops) {
      // Takes off the host label the previous hop may have left, which would otherwise end up on
      // this hop's loss and time series.
      labels.resize(ttlLabel + 1);
      labels[ttlLabel].value = hop.ttl;
      AddSample(families[kLoss], labels, hop.lossRatio);
      AddSample(families[kOnwardLoss], labels, hop.onwardLossRatio);
      // A silent hop has its two loss series only, as counted in hopSeries.
      if (!hop.answered) continue;
      AddSample(families[kLast], labels, hop.lastSeconds);
      AddSample(families[kAvg], labels, hop.avgSeconds);
      AddSample(families[kBest], labels, hop.bestSeconds);
      AddSample(families[kWorst], labels, hop.worstSeconds);
      // Added after the hop's time series, so those carry no address and stay the same series when
      // another router answers the TTL.
      labels.push_back({"host", ""});
      for (const Responder& responder : hop.responders) {
        labels.back().value = responder.host;
        AddSample(families[kResponderInfo], labels, 1);
        AddSample(families[kResponderAnswers], labels, responder.answers);
      }
    }
  }
  return families;
}

}  // namespace hopvane::metrics
