// The daemon's own figures for Prometheus: counters and gauges of the
// measurement server, the tasks, the probes, the target syncer, the result
// sink and the reloads, plus the per-path series (path_series.h). One
// process-wide instance, Metrics(), is counted into from wherever the event
// happens, whether or not a listener serves it; every call is thread-safe
// and costs an atomic add or a short lock, so the hooks stay on hot paths.
//
// Nothing from the configuration but the targets (their texts, protocols
// and ports: labels of the path series) ever reaches a metric: no API key,
// no server address.
#pragma once

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "metrics/path_series.h"
#include "metrics/process_collector.h"
#include "run/types.h"

class DaemonMetrics {
 public:
  DaemonMetrics();
  DaemonMetrics(const DaemonMetrics&) = delete;
  DaemonMetrics& operator=(const DaemonMetrics&) = delete;

  // Everything a listener serves, in the order it is served.
  std::vector<std::weak_ptr<prometheus::Collectable>> Collectables() const;

  hopvane::metrics::PathSeries& paths() { return *paths_; }

  void CountTargetSkipped() { targetsSkipped_.Increment(); }
  void CountRunSkipped() { runsSkipped_.Increment(); }
  void CountMeasurementStart(bool started) { (started ? measurementsStarted_ : startErrors_).Increment(); }
  void SetCycleFigures(size_t targets, std::chrono::seconds interval);
  void MeasurementBegins() { inProgress_.Increment(); }
  void MeasurementEnds() { inProgress_.Decrement(); }
  void CountMeasurementCompleted(const MtrResult& report, std::time_t started);
  // The probes a finished run sent and got answers to, as its report
  // counts them; none for a destination that is no address.
  void CountProbes(const MtrResult& report);
  void CountResultWrite(bool ok) { (ok ? linesWritten_ : writeErrors_).Increment(); }
  void CountTargetSync(bool ok);
  void CountConfigReload(bool ok) { (ok ? reloadsOk_ : reloadsFailed_).Increment(); }
  // Whether the latest paced cycle's estimated probes fit its interval at
  // the probe rate; true while no rate is set.
  void SetProbeRateFits(bool fits) { probeRateFits_.Set(fits ? 1 : 0); }

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  std::shared_ptr<hopvane::metrics::PathSeries> paths_;
  std::shared_ptr<ProcessCollector> process_;
  prometheus::Gauge& targets_;
  prometheus::Gauge& interval_;
  prometheus::Counter& measurementsStarted_;
  prometheus::Counter& measurementsCompleted_;
  prometheus::Counter& startErrors_;
  prometheus::Counter& targetsSkipped_;
  prometheus::Counter& runsSkipped_;
  prometheus::Gauge& inProgress_;
  prometheus::Counter& probesSent4_;
  prometheus::Counter& probesSent6_;
  prometheus::Counter& probesAnswered4_;
  prometheus::Counter& probesAnswered6_;
  prometheus::Counter& syncsOk_;
  prometheus::Counter& syncsFailed_;
  prometheus::Gauge& lastSyncSuccess_;
  prometheus::Counter& linesWritten_;
  prometheus::Counter& writeErrors_;
  prometheus::Counter& reloadsOk_;
  prometheus::Counter& reloadsFailed_;
  prometheus::Gauge& probeRateFits_;
};

// The process-wide instance; never destroyed, since detached measurement
// tasks may still count while the process ends.
DaemonMetrics& Metrics();

// One measurement cycle of the server, from the copy of the target list to
// the last task started: counts skips, starts and start errors, lists the
// paths it measures, and at its end drops the series of paths it did not.
class MeasurementCycle {
 public:
  explicit MeasurementCycle(std::chrono::seconds interval);
  ~MeasurementCycle();
  MeasurementCycle(const MeasurementCycle&) = delete;
  MeasurementCycle& operator=(const MeasurementCycle&) = delete;

  void Skipped();
  // A target whose previous run still goes: no run now, but its path stays
  // listed, so the series of the run in flight are kept.
  // `path` names the path as its report will: src is the source the report
  // carries (GetDefaultSrcAddr), port the one its probes go to (0 for icmp).
  void StillRunning(const hopvane::metrics::PathKey& path);
  void Started(const hopvane::metrics::PathKey& path, bool started);

 private:
  std::chrono::seconds interval_;
  size_t targets_ = 0;
};

// Marks one measurement task in progress for its lifetime.
class MeasurementInProgress {
 public:
  MeasurementInProgress() { Metrics().MeasurementBegins(); }
  ~MeasurementInProgress() { Metrics().MeasurementEnds(); }
  MeasurementInProgress(const MeasurementInProgress&) = delete;
  MeasurementInProgress& operator=(const MeasurementInProgress&) = delete;
};
