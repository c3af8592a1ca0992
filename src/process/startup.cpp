// Start-up, step by step, in the order the daemon's objects depend on each
// other. The objects built here are the process's only instances and live
// in RunDaemon's frame, which is never left.
#include "process/startup.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/thread.h"
#include "base/write_all.h"
#include "config/config.h"
#include "config/target_syncer.h"
#include "metrics/daemon_metrics.h"
#include "metrics/metrics_listener.h"
#include "output/logger.h"
#include "process/fatal.h"
#include "process/signal_loop.h"
#include "server/mtr_server.h"

static_assert(Config::kDefaultMetricsMaxSeries == hopvane::metrics::kDefaultMaxSeries,
              "one default budget, whichever layer applies it");

namespace {

// The per-probe engine holds a socket for every probe in flight, one for
// each run in flight, so the soft limit of 1024 that service managers and
// shells hand out would fail probes as "???" hops beyond about a thousand
// targets. The hard limit is what the administrator allows; take all of it.
// A refusal (a seccomp filter, say) is no reason to stop: the unit's
// LimitNOFILE gives the same, and the log says what the probes have.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    Logf("Raise open file limit error: %s, it stays at %d", SystemErrorText(errno), static_cast<uint64_t>(soft));
  }
}

// Step 3.
std::shared_ptr<Config> LoadConfig(const std::string& path) {
  Result<std::shared_ptr<Config>> config = NewConfig(path);
  if (!config.ok()) Fatal(config.error());
  return config.value();
}

// Step 5: a result file when -l names one, else the diagnostic log.
std::shared_ptr<Output> ChooseOutput(const std::string& resultLogPath) {
  if (resultLogPath.empty()) {
    Logf("Use stdout output");
    return NewStdoutLogger();
  }
  Logf("Use file output: %s", resultLogPath);
  Result<std::shared_ptr<FileLogger>> logger = NewFileLogger(resultLogPath);
  if (!logger.ok()) Fatal(logger.error());
  return logger.value();
}

}  // namespace

int RunProgram(int argc, char** argv) {
  std::string_view programPath = argc > 0 ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // Steps 1 and 2.
  CommandLine commandLine = ReadCommandLine(programPath, args);
  if (const auto* exit = std::get_if<EarlyExit>(&commandLine)) {
    WriteAll(STDOUT_FILENO, exit->stdoutText);
    WriteAll(STDERR_FILENO, exit->stderrText);
    return exit->status;
  }
  RunDaemon(std::get<Options>(commandLine));
}

void RunDaemon(const Options& options) {
  RaiseOpenFileLimit();
  std::shared_ptr<Config> config = LoadConfig(options.ConfigPath);

  // Step 4. No other task exists yet, so the store is written without its lock.
  if (!options.NodeName.empty()) config->NodeName = options.NodeName;

  std::shared_ptr<Output> output = ChooseOutput(options.ResultLogPath);

  // Steps 6 and 7: the first synchronisation runs here, on the main thread,
  // so the server below measures the API's list from its first cycle.
  std::shared_ptr<TargetSyncer> syncer = NewTargetSyncer(config);
  syncer->Start();

  // Steps 8 and 9.
  std::shared_ptr<MtrServer> server = NewMtrServer(config, output, !options.NoSkip);
  Status started = StartDetachedThread([server] { server->Run(); });
  if (!started.ok()) Fatal(started.error());

  // After the server, and like it never fatal; only the main thread applies it.
  auto metrics = std::make_shared<MetricsListener>();
  metrics->Apply(config->MetricsCfg.Listen);
  Metrics().paths().SetMaxSeries(static_cast<size_t>(config->MetricsCfg.MaxSeries));

  // Steps 10 and 11.
  auto reload = [config, output, syncer, server, metrics] {
    Status reloaded = config->Reload();
    Metrics().CountConfigReload(reloaded.ok());
    if (!reloaded.ok()) Logf("Reload config error: %s", reloaded.error());
    Status reopened = output->Reopen();
    if (!reopened.ok()) Logf("Reopen output error: %s", reopened.error());
    syncer->Reload();
    server->Reload();
    metrics->Apply(config->MetricsCfg.Listen);
    Metrics().paths().SetMaxSeries(static_cast<size_t>(config->MetricsCfg.MaxSeries));
  };
  auto stop = [server, syncer, output] {
    server->Stop();
    syncer->Stop();
    (void)output->Close();  // the process ends right after: nothing would act on the error
  };
  WaitSignal(reload, stop);
}
