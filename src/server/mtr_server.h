// The measurement server: the periodic scheduler that, once at start and
// then on every tick of its own timer, starts one measurement task per
// configured target, unless that target's previous run still goes (then the
// cycle skips it, "Previous Mtr still running, skip Mtr from %s to %s"), so
// runs and their threads stay bounded by the targets. Tasks are never
// joined; a slow cycle never delays the next one. The reload sequence retunes the timer, the stop sequence ends
// the loop.
//
// With a probe rate the cycle is paced: the pacer gets the cycle's rate,
// and each target starts at its own stable offset within the interval,
// rounded up to the server's grid (start_offset.h), rather than at the
// tick; the skip check, the "Start Mtr" entry and the cycle's figures come
// at that moment. A stop ends the waiting at once; once the next tick is
// due, the targets still waiting start at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stop_event.h"
#include "base/ticker.h"
#include "config/config.h"
#include "output/output.h"
#include "per_probe/mtr.h"
#include "run/types.h"
#include "server/probe_budget.h"
#include "server/run_key.h"

struct RunningTasks;
class MeasurementCycle;

class MtrServer : public std::enable_shared_from_this<MtrServer> {
 public:
  MtrServer(std::shared_ptr<Config> config, std::shared_ptr<Output> outputer, bool skipUnknownSrcIP);
  MtrServer(const MtrServer&) = delete;
  MtrServer& operator=(const MtrServer&) = delete;

  // The scheduling loop; returns once the stop event is seen.
  void Run();
  // Resets the timer when the configured interval changed.
  void Reload();
  // Sets the stop event and returns at once.
  void Stop();
  // Blocks until every measurement task started so far has finished, the
  // server reference it held included. The daemon never waits for its tasks;
  // tests do, so that none outlives the test that started it.
  void WaitForTasksForTesting();
  // Before Run: the per-probe engine's runs call `probe` in place of the
  // real probe (RunMtr's seam, mtr.h), so that a test scripts what their
  // probes do (leave and be lost, fail before their send) with no privilege
  // or network. Task threads call it concurrently.
  void SetProbeForTesting(ProbeFunction probe);

  // The node name every report carries, fixed when the server is built.
  const std::string NodeName;

  // The per-target task body and its output step. A line the sink cannot
  // take is dropped, not retried; the log shows "Write result error: %s"
  // once when writing starts to fail and "Write result resumed: %d lines
  // lost" once when a line gets through again.
  // `key` is the target's identity; its protocol and port steer the probes.
  void runMtrForTarget(const std::string& src, const std::string& dst, const std::string& targetNode,
                       const std::string& op, const RunKey& key);
  void processOutput(const std::string& line);

  // Printed addresses of every interface of the host.
  static Result<std::vector<std::string>> getLocalIPAddresses();

 private:
  // One target of a cycle with the source-address policy decided.
  struct PlannedTarget {
    MtrTarget target;
    std::string src;  // emptied when the policy sets it to the default
    enum class Policy { kMeasure, kSkip, kDefaulted } policy = Policy::kMeasure;
    RunKey key;
  };

  void doMtr();
  std::vector<PlannedTarget> planCycle(std::vector<MtrTarget> targets) const;
  // Logs the policy's entry, then skips the target or starts its run.
  void startPlanned(const PlannedTarget& planned, MeasurementCycle& cycle, ProbeSockets probeSockets,
                    std::map<RunKey, int64_t>& occurrences);
  void setPacedBatchSpan(const std::vector<RunKey>& measured, std::chrono::seconds interval);
  void checkProbeRateFits(const std::vector<PlannedTarget>& plan, int64_t rate, std::chrono::seconds interval);
  [[nodiscard]] Status startMtrThreadForTarget(const std::string& src, const MtrTarget& target, const RunKey& key);
  // Starts a run on an event-loop engine: StartSharedRun or StartDatagramRun.
  using StartLoopRun = Status (*)(std::string, std::string, MtrOptions, std::function<void(MtrResult)>);
  [[nodiscard]] Status startLoopMtrForTarget(StartLoopRun start, const std::string& src, const MtrTarget& target,
                                             const RunKey& key);
  // At start: whether raw sockets are permitted (not asked when a test
  // scripts the probes), and what the datagram engine cannot measure.
  void checkProbeSockets();
  // The configured engine, or the datagram engine when raw sockets are not
  // permitted.
  ProbeSockets effectiveProbeSockets();
  // The store's run options with the target's protocol, port and source
  // port (a stable hash of `key`, flow_port.h) for tcp and udp.
  MtrOptions runOptions(const RunKey& key);
  void reportMtrResult(MtrResult result, const std::string& targetNode, const std::string& op, std::time_t started);
  bool isLocal(const std::string& address) const;
  void noteWriteOutcome(const Status& written);

  const std::shared_ptr<Config> config;
  // Guards ticker and originInterval: Run creates them on the server task
  // while a reload on the main thread may already look at them.
  std::mutex tickerMutex;
  std::unique_ptr<Ticker> ticker;
  std::chrono::seconds originInterval{0};
  StopEvent stopCh;
  std::vector<std::string> localIPs;
  const std::shared_ptr<Output> outputer;
  const bool skipUnknownSrcIP;
  // Shared with every task, so it outlives the server when a task holds the
  // last reference.
  const std::shared_ptr<RunningTasks> running;
  // Whether the last line failed to be written, and how many have been lost
  // since the first failure; the measurement tasks report here concurrently.
  std::mutex writeStateMutex;
  bool writeFailing = false;
  int64_t linesLost = 0;
  // The probes each target's last finished run sent, for the cycle's
  // estimate; runs record into it from their own threads.
  ProbeBudget probeBudget;
  // Whether "Probe rate %d/s cannot fit %d probes per cycle in %ds" was
  // logged since the cycle last fitted; the server task's own.
  bool probeRateMisfitLogged = false;
  // Set by checkProbeSockets before the first cycle; the server task's own
  // from then on.
  bool rawSocketsRefused = false;
  // This cycle's reason why the datagram engine cannot send echo requests
  // (net.ipv4.ping_group_range); the server task's own.
  std::optional<Error> echoSocketsRefusal;
  // Empty but in tests: set before Run, read by the tasks.
  ProbeFunction probeForTesting;
};

std::shared_ptr<MtrServer> NewMtrServer(std::shared_ptr<Config> config, std::shared_ptr<Output> outputer,
                                        bool skipUnknownSrcIP);

// "YYYY-MM-DD HH:MM:SS" in local time, the report's timestamp form.
std::string FormatReportTimestamp(std::time_t when);
