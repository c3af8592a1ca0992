// The measurement server's loop, its cycle and the source-address policy.
#include "server/mtr_server.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <optional>

#include "base/log.h"
#include "base/thread.h"
#include "config/target_probe.h"
#include "datagram_engine/datagram_probe_engine.h"
#include "datagram_engine/datagram_socket.h"
#include "metrics/daemon_metrics.h"
#include "packet/flow_port.h"
#include "packet/ip_address.h"
#include "per_probe/mtr.h"
#include "probing/probe_pacer.h"
#include "run/result_line.h"
#include "run/source_address.h"
#include "server/start_offset.h"
#include "shared_engine/shared_probe_engine.h"

namespace {

struct IfAddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// The path a run's report will name: the key's texts are the report's.
hopvane::metrics::PathKey PathOf(const RunKey& key) {
  return {key.targetNode, key.op, key.shownSrc, key.dst, key.protocol, key.port};
}

// A target's destination as its log entries name it: for tcp and udp with
// its probes after it ("192.0.2.1 tcp/443"), so that the entries of one
// destination's icmp and tcp paths read apart; an icmp target's is Dst.
std::string ShownDestination(const MtrTarget& target) {
  if (target.Protocol == ProbeProtocol::kIcmp) return target.Dst;
  return target.Dst + " " + ProbeFlowText(target.Protocol, target.Port);
}

}  // namespace

// The measurement tasks started and not yet finished: how many in all, and
// how many of each target, so that a cycle starts no run for a target whose
// previous run still goes. A run longer than the interval would otherwise
// pile runs of one target up without bound.
struct RunningTasks {
  std::mutex mutex;
  std::condition_variable idle;
  int64_t count = 0;
  std::map<RunKey, int64_t> perTarget;

  // Counts a task for `key` unless `occurrence` (1 for the key's first entry
  // in this cycle's list, 2 for a second identical entry, ...) of them
  // already run: a list that names one target twice measures it twice, each
  // once at a time.
  bool TryAdd(const RunKey& key, int64_t occurrence) {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = perTarget.find(key);
    if (found != perTarget.end() && found->second >= occurrence) return false;
    ++perTarget[key];
    ++count;
    return true;
  }
  void Done(const RunKey& key) {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = perTarget.find(key);
    if (found != perTarget.end() && --found->second == 0) perTarget.erase(found);
    if (--count == 0) idle.notify_all();
  }
  void WaitIdle() {
    std::unique_lock<std::mutex> lock(mutex);
    idle.wait(lock, [this] { return count == 0; });
  }
};

MtrServer::MtrServer(std::shared_ptr<Config> config, std::shared_ptr<Output> outputer, bool skipUnknownSrcIP)
    : NodeName(config->NodeName),
      config(std::move(config)),
      outputer(std::move(outputer)),
      skipUnknownSrcIP(skipUnknownSrcIP),
      running(std::make_shared<RunningTasks>()) {}

std::shared_ptr<MtrServer> NewMtrServer(std::shared_ptr<Config> config, std::shared_ptr<Output> outputer,
                                        bool skipUnknownSrcIP) {
  return std::make_shared<MtrServer>(std::move(config), std::move(outputer), skipUnknownSrcIP);
}

void MtrServer::Run() {
  {
    std::lock_guard<std::mutex> guard(tickerMutex);
    if (!ticker) {
      const std::chrono::seconds interval = config->CurrentInterval();
      Logf("Initialize ticker interval %ds", interval.count());
      ticker = std::make_unique<Ticker>(interval);
      originInterval = interval;
    }
  }
  auto addresses = getLocalIPAddresses();
  localIPs = addresses.ok() ? addresses.value() : std::vector<std::string>{};
  Logf("Load local IP addresses: %v", localIPs);
  Logln("Node name:", NodeName);
  checkProbeSockets();
  Logf("Start Server");
  for (;;) {
    doMtr();
    if (WaitTickOrStop(*ticker, stopCh) == Wake::kStop) {
      Logf("Stop Server");
      return;
    }
  }
}

void MtrServer::Reload() {
  std::lock_guard<std::mutex> guard(tickerMutex);
  if (!ticker) return;
  const std::chrono::seconds interval = config->CurrentInterval();
  if (interval == originInterval) return;
  Logf("Reset ticker interval to %ds", interval.count());
  ticker->Reset(interval);
  originInterval = interval;
}

void MtrServer::Stop() { stopCh.Set(); }

void MtrServer::WaitForTasksForTesting() { running->WaitIdle(); }

void MtrServer::SetProbeForTesting(ProbeFunction probe) { probeForTesting = std::move(probe); }

Result<std::vector<std::string>> MtrServer::getLocalIPAddresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return Error("route ip+net: " + SystemErrorText(errno));
  std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);
  std::vector<std::string> addresses;
  for (ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    auto text = PrintSockaddrAddress(entry->ifa_addr);
    if (!text) continue;  // not an IP address family
    if (std::find(addresses.begin(), addresses.end(), *text) == addresses.end()) addresses.push_back(*text);
  }
  return addresses;
}

bool MtrServer::isLocal(const std::string& address) const {
  return std::find(localIPs.begin(), localIPs.end(), address) != localIPs.end();
}

void MtrServer::doMtr() {
  const auto cycleStart = std::chrono::steady_clock::now();
  const std::chrono::seconds interval = config->CurrentInterval();
  MeasurementCycle cycle(interval);
  // One engine and one rate for the whole cycle; a reload that changes
  // them takes effect with the next one, and runs in flight finish where
  // they started.
  const ProbeSockets probeSockets = effectiveProbeSockets();
  // Checked every cycle: the sysctl may change while the daemon runs.
  echoSocketsRefusal.reset();
  if (probeSockets == ProbeSockets::kDatagram) {
    if (Status echo = EchoSocketsPermitted(); !echo.ok()) echoSocketsRefusal = echo.error();
  }
  const int64_t rate = config->CurrentProbeRate();
  ProcessProbePacer().SetRate(rate);
  const std::vector<PlannedTarget> plan = planCycle(config->GetTargets());
  checkProbeRateFits(plan, rate, interval);
  std::map<RunKey, int64_t> occurrences;
  if (rate == 0) {
    for (const PlannedTarget& planned : plan) startPlanned(planned, cycle, probeSockets, occurrences);
    return;
  }
  std::vector<std::pair<std::chrono::milliseconds, size_t>> order;
  order.reserve(plan.size());
  for (size_t i = 0; i < plan.size(); ++i) order.emplace_back(StartOffset(plan[i].key, interval), i);
  // Stable: a target listed twice starts its runs at one offset in list order.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  bool late = false;
  for (const auto& [offset, index] : order) {
    if (!late) {
      switch (PauseUntil(*ticker, stopCh, StartTime(cycleStart, GridStart(offset, interval)))) {
        case Pause::kStop:
          return;
        case Pause::kTickDue:
          // Behind: the rest start now, and the next cycle begins on time.
          late = true;
          break;
        case Pause::kReached:
          break;
      }
    }
    startPlanned(plan[index], cycle, probeSockets, occurrences);
  }
}

std::vector<MtrServer::PlannedTarget> MtrServer::planCycle(std::vector<MtrTarget> targets) const {
  std::vector<PlannedTarget> plan;
  plan.reserve(targets.size());
  for (MtrTarget& target : targets) {
    PlannedTarget planned;
    planned.src = target.Src;
    if (!planned.src.empty() && !localIPs.empty() && !isLocal(planned.src)) {
      planned.policy = skipUnknownSrcIP ? PlannedTarget::Policy::kSkip : PlannedTarget::Policy::kDefaulted;
      if (!skipUnknownSrcIP) planned.src.clear();
    }
    const std::optional<int64_t> port = target.Port == 0 ? std::nullopt : std::optional<int64_t>(target.Port);
    planned.key = RunKey{
        GetDefaultSrcAddr(planned.src, target.Dst), target.Dst, target.TargetNode, target.Operator, target.Protocol,
        EffectiveProbePort(target.Protocol, port)};
    planned.target = std::move(target);
    plan.push_back(std::move(planned));
  }
  return plan;
}

void MtrServer::startPlanned(const PlannedTarget& planned, MeasurementCycle& cycle, ProbeSockets probeSockets,
                             std::map<RunKey, int64_t>& occurrences) {
  const MtrTarget& target = planned.target;
  const std::string& src = planned.src;
  if (planned.policy == PlannedTarget::Policy::kSkip) {
    Logf("Invalid source address, skip Mtr from %s to %s", target.Src, ShownDestination(target));
    cycle.Skipped();
    return;
  }
  if (planned.policy == PlannedTarget::Policy::kDefaulted) {
    Logf("Invalid source address: %s set to default", target.Src);
  }
  const RunKey& key = planned.key;
  const std::string& shownSrc = key.shownSrc;
  if (key.protocol == ProbeProtocol::kIcmp && probeSockets == ProbeSockets::kDatagram && echoSocketsRefusal) {
    Logf("ICMP datagram sockets not permitted, skip Mtr from %s to %s", shownSrc, ShownDestination(target));
    cycle.Skipped();
    return;
  }
  if (!running->TryAdd(key, ++occurrences[key])) {
    Logf("Previous Mtr still running, skip Mtr from %s to %s", shownSrc, ShownDestination(target));
    cycle.StillRunning(PathOf(key));
    return;
  }
  Logf("Start Mtr from %s to %s\n", shownSrc, ShownDestination(target));
  Status started = probeSockets == ProbeSockets::kShared     ? startLoopMtrForTarget(StartSharedRun, src, target, key)
                   : probeSockets == ProbeSockets::kDatagram ? startLoopMtrForTarget(StartDatagramRun, src, target, key)
                                                             : startMtrThreadForTarget(src, target, key);
  cycle.Started(PathOf(key), started.ok());
  if (!started.ok()) {
    running->Done(key);
    Logf("Start Mtr from %s to %s error: %s", src, ShownDestination(target), started.error());
  }
}

// Paced probes go out in batches, each run's next probe with the next
// batch: the span between batches is kept short enough for the cycle's
// longest run (its last run, or before any has finished, max_hops x
// ping_count probes) to end within half the interval.
void MtrServer::setPacedBatchSpan(const std::vector<RunKey>& measured, std::chrono::seconds interval) {
  std::optional<int64_t> longest = probeBudget.Longest(measured);
  if (!longest) {
    MtrOptions options = config->GenerateMtrOptions();
    longest = options.MaxHops() * options.SntSize();
  }
  ProcessProbePacer().SetBatchSpan(PacedBatchSpan(*longest, interval));
}

// Said once when the cycle's probes stop fitting, and again only after they
// fitted in between; the gauge follows every paced cycle.
void MtrServer::checkProbeRateFits(const std::vector<PlannedTarget>& plan, int64_t rate,
                                   std::chrono::seconds interval) {
  std::vector<RunKey> keys;
  std::vector<RunKey> measured;
  for (const PlannedTarget& planned : plan) {
    keys.push_back(planned.key);
    if (planned.policy != PlannedTarget::Policy::kSkip) measured.push_back(planned.key);
  }
  probeBudget.KeepOnly(keys);
  if (rate == 0) {
    Metrics().SetProbeRateFits(true);
    probeRateMisfitLogged = false;
    return;
  }
  setPacedBatchSpan(measured, interval);
  const std::optional<int64_t> estimate = probeBudget.Estimate(measured);
  if (!estimate) return;
  const bool fits = ProbesFit(*estimate, rate, interval);
  Metrics().SetProbeRateFits(fits);
  if (fits) {
    probeRateMisfitLogged = false;
    return;
  }
  if (probeRateMisfitLogged) return;
  Logf("Probe rate %d/s cannot fit %d probes per cycle in %ds", rate, *estimate, interval.count());
  probeRateMisfitLogged = true;
}

std::string FormatReportTimestamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buffer[32];
  size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, length);
}

void MtrServer::runMtrForTarget(const std::string& src, const std::string& dst, const std::string& targetNode,
                                const std::string& op, const RunKey& key) {
  std::time_t started = std::time(nullptr);
  MeasurementInProgress inProgress;
  MtrOptions options = runOptions(key);
  MtrResult result = probeForTesting ? RunMtr(src, dst, options, probeForTesting) : RunMtr(src, dst, options);
  reportMtrResult(std::move(result), targetNode, op, started);
}

MtrOptions MtrServer::runOptions(const RunKey& key) {
  MtrOptions options = config->GenerateMtrOptions();
  if (key.protocol == ProbeProtocol::kIcmp) {
    // Every echo request of the target carries one checksum, so that
    // routers that balance on the first word of the ICMP header send its
    // probes one way, run after run.
    options.SetFlowChecksum(FlowEchoChecksum(RunKeyHash(key)));
    return options;
  }
  options.SetProtocol(key.protocol);
  options.SetPort(key.port);
  // Every run of the target leaves from one port, so that routers that
  // balance per flow send its probes one way, run after run.
  options.SetSourcePort(FlowSourcePort(RunKeyHash(key)));
  return options;
}

Status MtrServer::startMtrThreadForTarget(const std::string& src, const MtrTarget& target, const RunKey& key) {
  return StartDetachedThread(
      [self = shared_from_this(), src, target, key, tasks = running]() mutable {
        self->runMtrForTarget(src, target.Dst, target.TargetNode, target.Operator, key);
        self.reset();  // a waiter may destroy what the server owns once told
        tasks->Done(key);
      },
      kTaskStackSize);
}

// The same task as a light one on an event-loop engine (the shared sockets,
// or the datagram sockets that need no capability): it begins here and ends
// on the engine's report thread.
Status MtrServer::startLoopMtrForTarget(StartLoopRun start, const std::string& src, const MtrTarget& target,
                                        const RunKey& key) {
  std::time_t started = std::time(nullptr);
  auto inProgress = std::make_shared<MeasurementInProgress>();
  MtrOptions options = runOptions(key);
  return start(
      src, target.Dst, options,
      [self = shared_from_this(), target, key, started, inProgress, tasks = running](MtrResult result) mutable {
        self->reportMtrResult(std::move(result), target.TargetNode, target.Operator, started);
        inProgress.reset();
        self.reset();  // a waiter may destroy what the server owns once told
        tasks->Done(key);
      });
}

// Without raw sockets the raw engines would lose every probe: the daemon
// says so once and measures with datagram sockets instead, and says which
// targets even those cannot measure.
void MtrServer::checkProbeSockets() {
  if (!probeForTesting) {
    if (Status raw = RawSocketsPermitted(); !raw.ok()) {
      rawSocketsRefused = true;
      Logf("Probe sockets: raw sockets not permitted, using datagram probes");
    }
  }
  if (effectiveProbeSockets() != ProbeSockets::kDatagram) return;
  if (Status echo = EchoSocketsPermitted(); !echo.ok()) {
    Logf("Probe sockets: %s: icmp targets are not measured, tcp and udp targets are", echo.error());
  }
}

ProbeSockets MtrServer::effectiveProbeSockets() {
  return rawSocketsRefused ? ProbeSockets::kDatagram : config->CurrentProbeSockets();
}

void MtrServer::reportMtrResult(MtrResult result, const std::string& targetNode, const std::string& op,
                                std::time_t started) {
  result.NodeName = NodeName;
  result.TargetNode = targetNode;
  result.Operator = op;
  result.Timestamp = FormatReportTimestamp(started);
  // The report's source and destination are the run's key's.
  probeBudget.Record(RunKey{result.SrcAddress, result.DestAddress, targetNode, op, result.Protocol, result.Port},
                     result.ProbesSent);
  Metrics().CountMeasurementCompleted(result, started);
  Metrics().CountProbes(result);
  auto line = MarshalMtrResult(result);
  if (!line.ok()) return;
  processOutput(line.value());
}

void MtrServer::processOutput(const std::string& line) {
  if (!outputer) return;
  const Status written = outputer->Log(line);
  Metrics().CountResultWrite(written.ok());
  noteWriteOutcome(written);
}

// A failing sink (a full disk, a removed directory) would otherwise cost
// every line without a trace, and a log entry per line would flood the log:
// one entry when writing starts to fail, one when it works again.
void MtrServer::noteWriteOutcome(const Status& written) {
  std::lock_guard<std::mutex> guard(writeStateMutex);
  // Once stopped, the sink is closed and the process is ending: a line that
  // finishes now is lost by design, and an entry would only race the exit.
  if (!written.ok() && stopCh.IsSet()) return;
  if (!written.ok()) {
    ++linesLost;
    if (!writeFailing) Logf("Write result error: %s", written.error());
    writeFailing = true;
    return;
  }
  if (!writeFailing) return;
  Logf("Write result resumed: %d lines lost", linesLost);
  writeFailing = false;
  linesLost = 0;
}
