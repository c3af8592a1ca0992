// The per-path and per-hop series: the figures of the latest report of each
// path, served as gauges. A new report of a path replaces all of that path's
// series at once (a hop that is gone is gone). A path is listed by the
// measurement cycles; a cycle that no longer lists it removes it when it
// ends, and a late report of a path that is not listed is dropped, so memory
// stays bounded by the listed paths and their hops.
//
// Label values come from the target list, which a remote API may fill with
// anything: each is cut to kMaxLabelValueBytes, and a scrape serves at most
// kMaxSeriesPerScrape series, so neither a huge name nor a huge list makes
// a scrape unbounded.
//
// Thread-safe: reports come from many measurement tasks, cycles from the
// server task, Collect from the web server's threads.
#pragma once

#include <compare>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "run/types.h"

// Its own namespace: the report program has a PathKey of its own, and one
// binary may link both.
namespace hopvane::metrics {

// A label value longer than this is cut at a UTF-8 character boundary and
// ends in "…" (U+2026), this many bytes at most in all. Paths whose names
// agree up to the cut are one path.
constexpr size_t kMaxLabelValueBytes = 256;
// Series one scrape serves at most: paths are taken whole in the order of
// their keys (target_node, operator, src, dst, protocol, port), one that would pass the
// limit is left out (a smaller one after it may still be served), and
// hopvane_paths_not_served counts the paths left out.
constexpr size_t kMaxSeriesPerScrape = 100000;

// `value` as served: unchanged up to kMaxLabelValueBytes, cut beyond.
std::string BoundedLabelValue(const std::string& value);

// What names a path: its labels, src and dst as the report's SrcAddress and
// DestAddress. One destination probed by icmp and by tcp, or at two ports,
// is two paths: routers may send each flow its own way. They are served as
// the labels protocol ("icmp", "tcp", "udp") and port ("443"; the empty
// text for icmp, which has none).
struct PathKey {
  std::string targetNode;
  std::string op;
  std::string src;
  std::string dst;
  ProbeProtocol protocol = ProbeProtocol::kIcmp;
  int64_t port = 0;
  auto operator<=>(const PathKey&) const = default;
};

class PathSeries : public prometheus::Collectable {
 public:
  // `maxSeries` is kMaxSeriesPerScrape but in tests.
  explicit PathSeries(size_t maxSeries = kMaxSeriesPerScrape) : maxSeries_(maxSeries) {}

  // Starts a cycle's list of paths; EndCycle removes every path the cycle
  // did not list. `key`'s texts are cut as they are served.
  void BeginCycle();
  void List(const PathKey& key);
  void EndCycle();

  // Replaces the path's series with `report`'s figures; `started` is when
  // the measurement began. Dropped when the path is not listed.
  void Record(const MtrResult& report, std::time_t started);

  std::vector<prometheus::MetricFamily> Collect() const override;

  size_t PathCount() const;

 private:
  struct Hop {
    std::string ttl;
    std::string host;
    double lossRatio = 0;
    double onwardLossRatio = 0;  // see run/onward_loss.h
    bool answered = false;
    double lastSeconds = 0, avgSeconds = 0, bestSeconds = 0, worstSeconds = 0;
  };
  struct Snapshot {
    PathKey key;
    bool reached = false;
    double startedSeconds = 0;
    std::vector<Hop> hops;
  };

  const size_t maxSeries_;
  mutable std::mutex mutex_;
  std::map<PathKey, std::shared_ptr<const Snapshot>> paths_;
  std::set<PathKey> listed_;  // reports of these are taken
  std::set<PathKey> cycle_;   // listed by the cycle in progress
  bool cycleOpen_ = false;
};

}  // namespace hopvane::metrics
