// The per-path and per-hop series: the figures of the latest report of each
// path, served as gauges. A new report of a path replaces all of that path's
// series at once (a hop that is gone is gone). A path is listed by the
// measurement cycles; a cycle that no longer lists it removes it when it
// ends, and a late report of a path that is not listed is dropped, so memory
// stays bounded by the listed paths and their hops.
//
// Every path is always served by a few path series (reached, hops, the
// destination's loss and round-trip times, when it was measured, and its
// identity). Its hop series are served under a budget of series per scrape,
// trouble first: see PathSeries::SetMaxSeries. Series keep their identity
// from cycle to cycle: hop values are keyed by TTL, and which address
// answered a TTL is an info series of its own (hopvane_hop_responder_info),
// so a balancer or a route change adds or ends info series, never values.
//
// Beside them, the links that the latest reports cross (run/report_links.h)
// with counters of the probes that crossed them and the probes lost on
// them, keyed by the link's two addresses only: the same link has the same
// series on every node, so that a sum over nodes adds them up.
//
// Label values come from the target list, which a remote API may fill with
// anything: each is cut to kMaxLabelValueBytes, so no name makes a scrape
// unbounded.
//
// Thread-safe: reports come from many measurement tasks, cycles from the
// server task, the budget from the main thread, Collect from the web
// server's threads.
#pragma once

#include <atomic>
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

#include "metrics/link_tally.h"
#include "run/types.h"

// Its own namespace: the report program has a PathKey of its own, and one
// binary may link both.
namespace hopvane::metrics {

// A label value longer than this is cut at a UTF-8 character boundary and
// ends in "…" (U+2026), this many bytes at most in all. Paths whose names
// agree up to the cut are one path.
constexpr size_t kMaxLabelValueBytes = 256;
// The budget of series per scrape when the configuration sets none
// (metrics.max_series). A node of 10,000 paths serves their 60,000 to
// 80,000 path series and, from the rest, the hop series of 1,100 to 2,800
// paths of 16 hops (12 or 3 of them answering); one scrape of that is about
// 26 MB and costs the daemon about 0.7 s of CPU, 2 % of a core scraped every
// 30 s (bench/metrics_daemon_bench.sh).
constexpr size_t kDefaultMaxSeries = 200000;
// A path's identity counts as changed "lately" for this many of its
// reports, the one that changed it included: that long its hop series come
// before those of quiet paths.
constexpr uint64_t kRecentIdentityReports = 3;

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

// A path's identity: a hash of the addresses that answered each TTL of
// `report`, TTL by TTL (each TTL's addresses as a set, so that a balancer
// per packet that answers from both of its branches keeps one identity;
// a silent TTL counts as none). Below 2^53, so a gauge holds it exactly.
// The same for the same responders, in every process and on every host.
uint64_t PathIdentity(const MtrResult& report);

class PathSeries : public prometheus::Collectable {
 public:
  explicit PathSeries(size_t maxSeries = kDefaultMaxSeries) : maxSeries_(maxSeries) {}

  // The most series one scrape serves, as long as the path series fit:
  // every path's path series are served whatever the budget, and what is
  // left of it goes, in this order, to
  //   1. the links that some path loses on (kLinkSeries each; by the paths
  //      crossing them, most first);
  //   2. the hop series of the paths in trouble, a path's all or none: not
  //      reached; onward loss above 0 at some hop; identity changed in the
  //      last kRecentIdentityReports reports; within each, by key;
  //   3. the other links, by the paths crossing them, most first;
  //   4. the hop series of the rest of the paths, by key.
  // The first path whose hop series do not fit ends the paths' list:
  // hopvane_paths_hops_left_out counts it and every path after it. Links
  // are served until the first that does not fit; hopvane_links_left_out
  // counts the rest. A quiet path's hop table is what a scrape can spare
  // first; a lossless link's probes are the fleet's measure of that link.
  // Takes effect from the next scrape; 0 takes kDefaultMaxSeries.
  void SetMaxSeries(size_t maxSeries);

  // Starts a cycle's list of paths; EndCycle removes every path the cycle
  // did not list. `key`'s texts are cut as they are served.
  void BeginCycle();
  void List(const PathKey& key);
  void EndCycle();

  // Replaces the path's series with `report`'s figures; `started` is when
  // the measurement began. Dropped when the path is not listed.
  void Record(const MtrResult& report, std::time_t started);

  // Costs the path series of every path (a few each) plus the hop series
  // served: it never builds the hop series of a path left out.
  std::vector<prometheus::MetricFamily> Collect() const override;

  size_t PathCount() const;
  size_t LinkCount() const;

  // Series of each link served: probes, lost probes, paths, paths with loss.
  static constexpr size_t kLinkSeries = 4;

 private:
  struct Responder {
    std::string host;
    double answers = 0;
  };
  struct Hop {
    std::string ttl;
    double lossRatio = 0;
    double onwardLossRatio = 0;  // see run/onward_loss.h
    bool answered = false;
    double lastSeconds = 0, avgSeconds = 0, bestSeconds = 0, worstSeconds = 0;
    std::vector<Responder> responders;
  };
  // One report's figures; immutable once made, shared with scrapes.
  struct Snapshot {
    PathKey key;
    bool reached = false;
    double startedSeconds = 0;
    // The destination's: 1 and no times when it was not reached.
    double lossRatio = 1;
    double rttAvgSeconds = 0, rttWorstSeconds = 0;
    uint64_t identity = 0;
    bool onwardLoss = false;  // above 0 at some hop
    size_t hopSeries = 0;
    std::vector<Hop> hops;
    // Each link once, labels cut as served.
    std::vector<LinkCrossing> links;
  };
  // Which hop series come first: lower first.
  enum class Trouble { kUnreached, kOnwardLoss, kIdentityChanged, kNone };
  struct PathState {
    std::shared_ptr<const Snapshot> snapshot;
    uint64_t reports = 0;
    uint64_t identityChanges = 0;
    uint64_t changedAtReport = 0;  // 0: never
    Trouble trouble = Trouble::kNone;
  };
  using PathEntry = std::map<PathKey, PathState>::value_type;
  // The order of hop series: trouble, then the path's key. The entry lives
  // in paths_ as long as it is named here (map nodes do not move).
  using Place = std::pair<Trouble, const PathEntry*>;
  struct ByTrouble {
    bool operator()(const Place& a, const Place& b) const {
      if (a.first != b.first) return a.first < b.first;
      return a.second->first < b.second->first;
    }
  };

  static std::shared_ptr<Snapshot> MakeSnapshot(const MtrResult& report, std::time_t started);

  std::atomic<size_t> maxSeries_;
  mutable std::mutex mutex_;
  std::map<PathKey, PathState> paths_;  // reported and listed
  std::set<Place, ByTrouble> order_;    // one entry per path of paths_
  std::set<PathKey> listed_;            // reports of these are taken
  std::set<PathKey> cycle_;             // listed by the cycle in progress
  bool cycleOpen_ = false;
  LinkTally links_;  // of the snapshots in paths_
};

}  // namespace hopvane::metrics
