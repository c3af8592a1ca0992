// The configuration store: loading the file, the defaults and the periods'
// bounds, and the locked accessors every task uses.
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "base/unique_fd.h"
#include "config/config_yaml.h"

namespace {

// Periods become nanosecond durations for the timers, so the longest ones
// are what a nanosecond count can hold.
constexpr int64_t kMaxIntervalSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();
// duration_cast rounds toward zero, so the limit itself still converts back to nanoseconds without
// overflow: 153722867 minutes here, 9223372036 for the seconds above.
constexpr int64_t kMaxUpdateDurationMinutes =
    std::chrono::duration_cast<std::chrono::minutes>(std::chrono::nanoseconds::max()).count();

// Reads until read() returns 0 rather than asking for a size first, so an empty file gives an
// empty text, not an error. The descriptor is closed on every way out, exceptions included.
Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return FileError("open", path, errno);
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("read", path, errno);
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// Only 0 counts as unset. A negative number passes through unchanged, so that a wrong period is
// refused by CheckPeriods and not quietly replaced.
void ApplyDefault(int64_t& value, int64_t fallback) {
  if (value == 0) value = fallback;
}

void ApplyDefaults(ConfigValues& values) {
  ApplyDefault(values.Interval, Config::kDefaultInterval.count());
  ApplyDefault(values.MaxHops, Config::kDefaultMaxHops);
  ApplyDefault(values.PingCount, Config::kDefaultPingCount);
  ApplyDefault(values.TimeoutMs, Config::kDefaultTimeout.count());
  ApplyDefault(values.APICfg.UpdateDurationMinutes, Config::kDefaultUpdatePeriod.count());
  ApplyDefault(values.MetricsCfg.MaxSeries, Config::kDefaultMetricsMaxSeries);
}

// Both bounds are allowed values. An interval of -5 gives "interval: -5 is out of range (1 to
// 9223372036 seconds)".
Status CheckPeriod(std::string_view key, int64_t value, int64_t max, std::string_view unit) {
  if (value >= 1 && value <= max) return Status::Ok();
  return Error(std::string(key) + ": " + std::to_string(value) + " is out of range (1 to " + std::to_string(max) + " " +
               std::string(unit) + ")");
}

// The timers cannot run on a period that is not positive or that overflows
// a nanosecond duration, so such a file is refused as a whole.
Status CheckPeriods(const ConfigValues& values) {
  if (Status s = CheckPeriod("interval", values.Interval, kMaxIntervalSeconds, "seconds"); !s.ok()) {
    return s;
  }
  return CheckPeriod("update_duration_minutes", values.APICfg.UpdateDurationMinutes, kMaxUpdateDurationMinutes,
                     "minutes");
}

// Builds the new values apart from the store, so a failure at any step leaves nothing to undo.
// Defaults must go in before the check: a missing interval reads as 0, which CheckPeriods would
// refuse, but becomes 60 first.
Result<ConfigValues> LoadFile(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return text.error();
  Result<ConfigValues> values = DecodeConfigYaml(text.value());
  if (!values.ok()) return values.error();
  ApplyDefaults(values.value());
  if (Status s = CheckPeriods(values.value()); !s.ok()) return s.error();
  return values;
}

}  // namespace

// The slow part, reading and decoding, runs without the lock, so readers wait only for the swap at
// the end. Exceptions become error results here, before any field is touched.
Status Config::Reload() {
  Result<ConfigValues> loaded = [&]() -> Result<ConfigValues> {
    try {
      return LoadFile(fileName);
    } catch (const std::bad_alloc&) {
      return Error("read " + fileName + ": out of memory");
    } catch (const std::exception& error) {
      return Error("read " + fileName + ": " + error.what());
    }
  }();
  if (!loaded.ok()) return loaded.error();
  ConfigValues& values = loaded.value();

  // Swapped, not assigned: the old values are freed with `loaded`, after the
  // lock is released.
  std::unique_lock guard(lock);
  // All fields change under one lock, so a locked reader sees either the old file or the new one,
  // never a mix. Each field of ConfigValues has to be listed here; one left out would load without
  // error and keep its old value.
  NodeName.swap(values.NodeName);
  Interval = values.Interval;
  MaxHops = values.MaxHops;
  PingCount = values.PingCount;
  TimeoutMs = values.TimeoutMs;
  std::swap(APICfg, values.APICfg);
  // This also replaces a list set through UpdateTargets since the last load.
  Targets.swap(values.Targets);
  std::swap(MetricsCfg, values.MetricsCfg);
  ProbeSocketsMode = values.ProbeSocketsMode;
  ProbeRate = values.ProbeRate;
  return Status::Ok();
}

std::vector<MtrTarget> Config::GetTargets() {
  std::shared_lock guard(lock);
  // The copy is made before the guard is released, so a later update cannot change the list the
  // caller holds.
  return Targets;
}

void Config::UpdateTargets(std::vector<MtrTarget> targets) {
  // Declared outside the locked block so that it outlives the guard.
  std::vector<MtrTarget> replaced;
  {
    std::unique_lock guard(lock);
    replaced.swap(Targets);
    Targets = std::move(targets);
  }
  // The old list is freed here, after readers are let back in.
}

// Reads the three numbers under one lock so that they come from the same load, then builds the
// options after releasing it.
MtrOptions Config::GenerateMtrOptions() {
  int64_t maxHops, pingCount, timeoutMs;
  {
    std::shared_lock guard(lock);
    maxHops = MaxHops;
    pingCount = PingCount;
    timeoutMs = TimeoutMs;
  }
  MtrOptions options;
  options.SetMaxHops(maxHops);
  options.SetSntSize(pingCount);
  options.SetTimeoutMs(timeoutMs);
  return options;
}

// Gives the value of this moment; a task must ask again to notice a reload. Loaded values have
// passed CheckPeriods, so the result is positive and fits a nanosecond duration.
std::chrono::seconds Config::CurrentInterval() {
  std::shared_lock guard(lock);
  return std::chrono::seconds(Interval);
}

std::chrono::minutes Config::CurrentUpdatePeriod() {
  std::shared_lock guard(lock);
  return std::chrono::minutes(APICfg.UpdateDurationMinutes);
}

ProbeSockets Config::CurrentProbeSockets() {
  std::shared_lock guard(lock);
  return ProbeSocketsMode;
}

int64_t Config::CurrentProbeRate() {
  std::shared_lock guard(lock);
  return ProbeRate;
}

size_t Config::TargetCount() {
  std::shared_lock guard(lock);
  return Targets.size();
}

// The fields of a new Config are still 0 until the first Reload, so the store is handed out only
// after that succeeds. On failure it is destroyed and the caller gets just the error.
Result<std::shared_ptr<Config>> NewConfig(const std::string& fileName) {
  auto config = std::make_shared<Config>(fileName);
  if (Status s = config->Reload(); !s.ok()) return s.error();
  return config;
}
