// The configuration store: everything read from the one YAML configuration
// file, shared by every subsystem for the life of the process. Readers get
// copies under a read lock; Reload re-reads the whole file and swaps the new
// values in only when the file read and decoded completely.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rwlock.h"
#include "run/types.h"

// One measurement target: four texts and the probes that measure it. Port
// is the port the probes go to, defaults filled in (443 for tcp, 33434 for
// udp), and 0 for icmp; readers of targets refuse a port on an icmp target.
// One destination measured by two protocols or ports is two targets.
struct MtrTarget {
  std::string Src;
  std::string Dst;
  std::string TargetNode;
  std::string Operator;
  ProbeProtocol Protocol = ProbeProtocol::kIcmp;
  int64_t Port = 0;
  bool operator==(const MtrTarget&) const = default;
};

// The `api` section.
struct APIConfig {
  std::string ServerAddr;
  std::string APIKey;
  int64_t UpdateDurationMinutes = 0;
  bool operator==(const APIConfig&) const = default;
};

// The optional `metrics` section. An empty Listen means no listener.
// MaxSeries is the budget of series per scrape (0 before defaults).
struct MetricsConfig {
  std::string Listen;
  int64_t MaxSeries = 0;
  bool operator==(const MetricsConfig&) const = default;
};

// What one read of the file yields, before defaults.
struct ConfigValues {
  std::string NodeName;
  int64_t Interval = 0;
  int64_t MaxHops = 0;
  int64_t PingCount = 0;
  int64_t TimeoutMs = 0;
  APIConfig APICfg;
  std::vector<MtrTarget> Targets;
  MetricsConfig MetricsCfg;
  ProbeSockets ProbeSocketsMode = ProbeSockets::kPerProbe;
  int64_t ProbeRate = 0;
};

class APIService;

class Config {
 public:
  // What a key that reads as 0 (or is missing) becomes on every load. The
  // run options (MtrOptions) substitute defaults of their own for a field
  // left at 0, and for the timeout and the probes per hop theirs differ:
  // they serve options built without a store (tests, benchmarks). Options
  // made from the store never hold 0, so a run steered by the file always
  // gets these values. Max hops is one bound, stated once, on both layers.
  static constexpr std::chrono::seconds kDefaultInterval{60};
  static constexpr int64_t kDefaultMaxHops = MtrOptions::kDefaultMaxHops;
  static constexpr int64_t kDefaultPingCount = 5;
  static constexpr std::chrono::milliseconds kDefaultTimeout{1000};
  static constexpr std::chrono::minutes kDefaultUpdatePeriod{30};
  // The same as metrics::kDefaultMaxSeries, which says how it was chosen.
  static constexpr int64_t kDefaultMetricsMaxSeries = 200000;

  explicit Config(std::string fileName) : fileName(std::move(fileName)) {}
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Re-reads the file. On any error the store keeps every value it held.
  Status Reload();
  // A fresh copy of the target list.
  std::vector<MtrTarget> GetTargets();
  // The given list replaces the stored one.
  void UpdateTargets(std::vector<MtrTarget> targets);
  // The options of one run, from max_hops, ping_count and timeout_ms.
  MtrOptions GenerateMtrOptions();
  // A target API client from server_addr, api_key and the node name of this
  // moment (defined with the client).
  std::shared_ptr<APIService> NewAPIService();

  // Locked reads of the periods, for tasks that may run beside a reload.
  std::chrono::seconds CurrentInterval();
  std::chrono::minutes CurrentUpdatePeriod();
  // The probe socket mode in force; a reload may change it between cycles.
  ProbeSockets CurrentProbeSockets();
  // Probes per second for the whole daemon, 0 for no limit; a reload may
  // change it between cycles.
  int64_t CurrentProbeRate();
  size_t TargetCount();

  // Public fields. Start-up writes NodeName once before any task exists;
  // after that Reload is their only writer, and the reload sequence reads
  // them right after it on the same thread. Every other reader locks.
  // The numbers keep the file's units (Interval in seconds, TimeoutMs in
  // milliseconds, APICfg.UpdateDurationMinutes in minutes); code that times
  // something takes them as durations through the accessors above.
  std::string NodeName;
  int64_t Interval = 0;
  int64_t MaxHops = 0;
  int64_t PingCount = 0;
  int64_t TimeoutMs = 0;
  APIConfig APICfg;
  std::vector<MtrTarget> Targets;
  MetricsConfig MetricsCfg;
  ProbeSockets ProbeSocketsMode = ProbeSockets::kPerProbe;
  int64_t ProbeRate = 0;

 private:
  const std::string fileName;
  RwLock lock;
};

// Builds a store and loads the file; the load's error means no store.
Result<std::shared_ptr<Config>> NewConfig(const std::string& fileName);
