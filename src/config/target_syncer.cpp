// The target syncer's start-up sync, its periodic task, reload and stop.
#include "config/target_syncer.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/log_escape.h"
#include "base/thread.h"
#include "config/target_probe.h"
#include "metrics/daemon_metrics.h"

namespace {

std::atomic<std::chrono::nanoseconds> minuteLength{std::chrono::minutes(1)};

// The store keeps update_duration_minutes within what a nanosecond count
// can hold, so the product does not overflow.
std::chrono::nanoseconds TimerPeriod(std::chrono::minutes period) { return minuteLength.load() * period.count(); }

// "[{src dst node op} ...]", empty texts leaving nothing between spaces;
// a tcp or udp target has its "tcp/443" after dst, an icmp one prints as
// targets always did. The texts come from the target API: their control
// bytes are escaped so that the entry stays one line.
std::string FormatTargets(const std::vector<MtrTarget>& targets) {
  std::vector<std::string> items;
  items.reserve(targets.size());
  for (const MtrTarget& target : targets) {
    std::string item = "{" + EscapeForLog(target.Src) + " " + EscapeForLog(target.Dst) + " ";
    if (target.Protocol != ProbeProtocol::kIcmp) item += ProbeFlowText(target.Protocol, target.Port) + " ";
    item += EscapeForLog(target.TargetNode) + " " + EscapeForLog(target.Operator) + "}";
    items.push_back(std::move(item));
  }
  return FormatList(items);
}

}  // namespace

TargetSyncer::TargetSyncer(std::shared_ptr<APIService> service, std::shared_ptr<::Config> config)
    : Service(std::move(service)), Config(std::move(config)) {}

std::shared_ptr<TargetSyncer> NewTargetSyncer(std::shared_ptr<Config> config) {
  std::shared_ptr<APIService> service = config->NewAPIService();
  return std::make_shared<TargetSyncer>(std::move(service), std::move(config));
}

void TargetSyncer::Start() {
  if (!ticker) {
    const std::chrono::minutes period(Config->APICfg.UpdateDurationMinutes);
    Logf("Initialize Target Syncer ticker interval %dm", period.count());
    ticker = std::make_unique<Ticker>(TimerPeriod(period));
    originInterval = period;
  }
  Logf("Start Target Syncer");
  // The caller waits for the first sync, but it runs on a thread of its own
  // with SIGHUP and SIGINT blocked: libcurl starts resolver threads that can
  // outlive the request, and they take the mask of the thread that starts
  // them. Started from the main thread, whose signals still have their
  // default effect here, one could later take a signal meant for the signal
  // loop and end the daemon.
  RunWithControlSignalsBlocked([this] { doSync(); });
  // Default stack: the task runs libcurl and OpenSSL, which want more than a
  // measurement task's small one.
  Status started = StartDetachedThread([self = shared_from_this()] { self->run(); });
  if (!started.ok()) Logf("Start Target Syncer task error: %s", started.error());
}

void TargetSyncer::run() {
  while (WaitTickOrStop(*ticker, stopCh) == Wake::kTick) doSync();
  Logf("Stop Target Syncer");
}

void TargetSyncer::doSync() {
  std::shared_ptr<APIService> service;
  {
    std::shared_lock<RwLock> guard(lock);
    service = Service;
  }
  Result<std::vector<MtrTarget>> targets = service->GetTargets();
  Metrics().CountTargetSync(targets.ok());
  if (!targets.ok()) {
    Logf("Get targets error: %s", targets.error());
    return;
  }
  Logf("Sync targets: %s", FormatTargets(targets.value()));
  Config->UpdateTargets(std::move(targets.value()));
}

void TargetSyncer::Reload() {
  std::unique_lock<RwLock> guard(lock);
  const APIConfig& settings = Config->APICfg;
  const std::chrono::minutes period(settings.UpdateDurationMinutes);
  if (ticker && period != originInterval) {
    Logf("Reset Target Syncer ticker interval to %dm", period.count());
    ticker->Reset(TimerPeriod(period));
    originInterval = period;
  }
  if (Service->Addr() != settings.ServerAddr || Service->APIKey() != settings.APIKey) {
    Logf("Update Target Syncer service config");
    Service = Config->NewAPIService();
  }
}

void TargetSyncer::Stop() { stopCh.Set(); }

void TargetSyncer::SetMinuteForTesting(std::chrono::nanoseconds minute) { minuteLength.store(minute); }
