// The per-path and per-hop series: the figures of the latest report of each
// path, served as gauges. A new report of a path replaces all of that path's
// series at once (a hop that is gone is gone). A path is listed by the
// measurement cycles; a cycle that no longer lists it removes it when it
// ends, and a late report of a path that is not listed is dropped, so memory
// stays bounded by the listed paths and their hops.
//
// Thread-safe: reports come from many measurement tasks, cycles from the
// server task, Collect from the web server's threads.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "mtr/types.h"

// What names a path: its labels, src and dst as the report's SrcAddress and
// DestAddress.
struct PathKey {
  std::string targetNode;
  std::string op;
  std::string src;
  std::string dst;
  auto operator<=>(const PathKey&) const = default;
};

class PathSeries : public prometheus::Collectable {
 public:
  // Starts a cycle's list of paths; EndCycle removes every path the cycle
  // did not list.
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
    bool answered = false;
    double lastSeconds = 0, avgSeconds = 0, bestSeconds = 0, worstSeconds = 0;
  };
  struct Snapshot {
    PathKey key;
    bool reached = false;
    double startedSeconds = 0;
    std::vector<Hop> hops;
  };

  mutable std::mutex mutex_;
  std::map<PathKey, std::shared_ptr<const Snapshot>> paths_;
  std::set<PathKey> listed_;  // reports of these are taken
  std::set<PathKey> cycle_;   // listed by the cycle in progress
  bool cycleOpen_ = false;
};
