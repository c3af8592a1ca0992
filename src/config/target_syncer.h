// The target syncer: keeps the store's target list in step with the target
// API. It syncs once during start-up while the caller waits, then once per
// update_duration_minutes on a task of its own; a successful answer
// replaces the store's list, a failure is logged and changes nothing.
//
// Threads: Start, Reload and Stop come from the main thread; the task only
// syncs. The lock guards Service; Reload holds it exclusively while it also
// retunes the timer and, via Config::NewAPIService, takes the store's read
// lock, so the order is always syncer lock before store lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/rwlock.h"
#include "base/stop_event.h"
#include "base/ticker.h"
#include "config/api_service.h"
#include "config/config.h"

class TargetSyncer : public std::enable_shared_from_this<TargetSyncer> {
 public:
  TargetSyncer(std::shared_ptr<APIService> service, std::shared_ptr<::Config> config);
  TargetSyncer(const TargetSyncer&) = delete;
  TargetSyncer& operator=(const TargetSyncer&) = delete;

  // Creates the timer (first call only), syncs once, then starts the task.
  // Returns after that first sync, whatever its outcome. The sync runs on a
  // thread with SIGHUP and SIGINT blocked, so no thread it leaves behind can
  // take them, while on the calling thread they keep their effect.
  void Start();
  // Follows the store's just-reloaded settings: a new period resets the
  // timer, a new server_addr or api_key replaces the client. Never syncs.
  void Reload();
  // Asks the task to end at its next wait; does not wait for it.
  void Stop();

  // Tests shrink the minute so that periods of whole minutes pass quickly.
  static void SetMinuteForTesting(std::chrono::nanoseconds minute);

 private:
  void run();
  void doSync();

  RwLock lock;
  std::shared_ptr<APIService> Service;  // guarded by lock
  const std::shared_ptr<::Config> Config;
  // Created by Start before the task exists; afterwards only reset in place.
  std::unique_ptr<Ticker> ticker;
  std::chrono::minutes originInterval{0};  // main thread only
  StopEvent stopCh;
};

std::shared_ptr<TargetSyncer> NewTargetSyncer(std::shared_ptr<Config> config);
