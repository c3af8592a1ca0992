// The families of the daemon's figures and the hooks that count into them.
#include "metrics/daemon_metrics.h"

#include <prometheus/family.h>

#include <chrono>
#include <optional>

#include "packet/ip_address.h"
#include "process/version.h"

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::Registry;

// The registry owns both the family and the counter. The reference handed back stays valid only
// while that registry lives, and that is why DaemonMetrics can keep plain references beside its
// registry_.
prometheus::Counter& Counter(Registry& registry, const std::string& name, const std::string& help,
                             const prometheus::Labels& labels = {}) {
  return BuildCounter().Name(name).Help(help).Register(registry).Add(labels);
}

prometheus::Gauge& Gauge(Registry& registry, const std::string& name, const std::string& help,
                         const prometheus::Labels& labels = {}) {
  return BuildGauge().Name(name).Help(help).Register(registry).Add(labels);
}

// Families with several label values are registered once and then filled.
struct LabelledCounters {
  prometheus::Family<prometheus::Counter>& family;
  // Holds just a reference to the registry's family, so a temporary of this type may go as soon as
  // it has handed out its counter.
  LabelledCounters(Registry& registry, const std::string& name, const std::string& help)
      : family(BuildCounter().Name(name).Help(help).Register(registry)) {}
  prometheus::Counter& operator()(const prometheus::Labels& labels) { return family.Add(labels); }
};

// The build gauge is set before the registry is handed out and no reference to it is kept, so its
// value stays 1 for the registry's life.
std::shared_ptr<Registry> NewRegistry() {
  auto registry = std::make_shared<Registry>();
  Gauge(*registry, "hopvane_build_info", "Always 1; the label carries the daemon's version.",
        {{"version", std::string(kVersion)}})
      .Set(1);
  return registry;
}

}  // namespace

// registry_ is declared before the references, so it is built first and the helpers can register
// into it. The two counters of a labelled pair name the same family twice: a default Registry
// returns the existing family for a known name, so both label values end up in one family. Keep
// name and help text identical within a pair.
DaemonMetrics::DaemonMetrics()
    : registry_(NewRegistry()),
      paths_(std::make_shared<hopvane::metrics::PathSeries>()),
      process_(std::make_shared<ProcessCollector>()),
      targets_(Gauge(*registry_, "hopvane_targets", "Targets in the list of the latest measurement cycle.")),
      interval_(Gauge(*registry_, "hopvane_measurement_interval_seconds",
                      "The measurement interval of the latest measurement cycle.")),
      measurementsStarted_(Counter(*registry_, "hopvane_measurements_started_total", "Measurement tasks started.")),
      measurementsCompleted_(
          Counter(*registry_, "hopvane_measurements_completed_total", "Measurements that produced a report.")),
      startErrors_(Counter(*registry_, "hopvane_measurement_start_errors_total",
                           "Measurement tasks the system refused to start.")),
      targetsSkipped_(Counter(*registry_, "hopvane_targets_skipped_total",
                              "Targets skipped because their source address is not local.")),
      runsSkipped_(Counter(*registry_, "hopvane_runs_skipped_total",
                           "Measurements not started because the previous one of the same target still ran.")),
      inProgress_(Gauge(*registry_, "hopvane_measurements_in_progress", "Measurement tasks running now.")),
      probesSent4_(
          LabelledCounters(*registry_, "hopvane_probes_sent_total", "Probes sent (icmp, tcp and udp).")({{"family", "ipv4"}})),
      probesSent6_(
          LabelledCounters(*registry_, "hopvane_probes_sent_total", "Probes sent (icmp, tcp and udp).")({{"family", "ipv6"}})),
      probesAnswered4_(
          LabelledCounters(*registry_, "hopvane_probes_answered_total", "Probes answered (icmp, tcp and udp).")({{"family", "ipv4"}})),
      probesAnswered6_(
          LabelledCounters(*registry_, "hopvane_probes_answered_total", "Probes answered (icmp, tcp and udp).")({{"family", "ipv6"}})),
      syncsOk_(LabelledCounters(*registry_, "hopvane_target_syncs_total",
                                "Target API synchronisations.")({{"result", "success"}})),
      syncsFailed_(LabelledCounters(*registry_, "hopvane_target_syncs_total",
                                    "Target API synchronisations.")({{"result", "error"}})),
      lastSyncSuccess_(Gauge(*registry_, "hopvane_target_sync_last_success_timestamp_seconds",
                             "When the target API last delivered a list, in seconds since the epoch.")),
      linesWritten_(Counter(*registry_, "hopvane_result_lines_written_total", "Result lines written.")),
      writeErrors_(Counter(*registry_, "hopvane_result_write_errors_total", "Result lines the sink failed to write.")),
      reloadsOk_(LabelledCounters(*registry_, "hopvane_config_reloads_total",
                                  "Configuration reloads.")({{"result", "success"}})),
      reloadsFailed_(LabelledCounters(*registry_, "hopvane_config_reloads_total",
                                      "Configuration reloads.")({{"result", "error"}})),
      probeRateFits_(Gauge(*registry_, "hopvane_probe_rate_fits",
                           "1 when the latest measurement cycle's probes fit its interval at probe_rate, or no "
                           "probe_rate is set; 0 when they do not.")) {
  // A new gauge reads 0, which here would mean that the probes do not fit; 1 holds until
  // SetProbeRateFits is first called.
  probeRateFits_.Set(1);
}

// Hands out weak pointers, so a listener shares no ownership: the three objects live as long as
// this instance holds them.
std::vector<std::weak_ptr<prometheus::Collectable>> DaemonMetrics::Collectables() const {
  return {registry_, paths_, process_};
}

// Two separate stores: a scrape that falls between them sees the new target count with the old
// interval.
void DaemonMetrics::SetCycleFigures(size_t targets, std::chrono::seconds interval) {
  targets_.Set(static_cast<double>(targets));
  interval_.Set(static_cast<double>(interval.count()));
}

void DaemonMetrics::CountMeasurementCompleted(const MtrResult& report, std::time_t started) {
  measurementsCompleted_.Increment();
  paths_->Record(report, started);
}

void DaemonMetrics::CountProbes(const MtrResult& report) {
  // The destination's text alone decides the address family. If it does not parse, neither the
  // sent nor the answered total moves, so the two keep covering the same reports.
  std::optional<IpAddress> address = ParseIpAddress(report.DestAddress);
  if (!address) return;
  // Both totals of a report go to the same label value: an IPv6 report with 30 probes sent and 28
  // answered adds 30 and 28 under ipv6, and nothing under ipv4.
  const bool ipv6 = !address->IsIpv4Like();
  (ipv6 ? probesSent6_ : probesSent4_).Increment(static_cast<double>(report.ProbesSent));
  (ipv6 ? probesAnswered6_ : probesAnswered4_).Increment(static_cast<double>(report.ProbesAnswered));
}

void DaemonMetrics::CountTargetSync(bool ok) {
  // A failed sync leaves the last-success timestamp alone, so its age keeps growing until a sync
  // works again.
  if (!ok) {
    syncsFailed_.Increment();
    return;
  }
  syncsOk_.Increment();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // A double duration in seconds keeps the fraction: 1500 ms would become 1.5.
  lastSyncSuccess_.Set(std::chrono::duration<double>(now).count());
}

DaemonMetrics& Metrics() {
  // The static pointer is initialised once, even when several threads call first. release() gives
  // up ownership, so no destructor runs at exit.
  static DaemonMetrics* const instance = std::make_unique<DaemonMetrics>().release();
  return *instance;
}

MeasurementCycle::MeasurementCycle(std::chrono::seconds interval) : interval_(interval) {
  Metrics().paths().BeginCycle();
}

// The figures are published only here, when targets_ is final: 1 skipped, 1 still running and 3
// started targets give 5. Until then a scrape sees those of the cycle before.
MeasurementCycle::~MeasurementCycle() {
  Metrics().paths().EndCycle();
  Metrics().SetCycleFigures(targets_, interval_);
}

// Counts the target but lists no path, unlike the other two outcomes, so this call does nothing to
// keep the path's series past EndCycle.
void MeasurementCycle::Skipped() {
  ++targets_;
  Metrics().CountTargetSkipped();
}

void MeasurementCycle::StillRunning(const hopvane::metrics::PathKey& path) {
  ++targets_;
  Metrics().paths().List(path);
  Metrics().CountRunSkipped();
}

// The path is listed even when the start failed, so a refused task does not cost the path its
// earlier series; `started` only chooses which counter moves.
void MeasurementCycle::Started(const hopvane::metrics::PathKey& path, bool started) {
  ++targets_;
  Metrics().paths().List(path);
  Metrics().CountMeasurementStart(started);
}
