// The path measurement run on the calling thread, one probe at a time.
#include "per_probe/mtr.h"

#include <thread>

#include "packet/ip_address.h"
#include "per_probe/transport_probe.h"
#include "probing/probe_flow.h"
#include "probing/probe_pacer.h"
#include "probing/task_id.h"
#include "run/mtr_run.h"

MtrResult RunMtr(const std::string& source, const std::string& destination, MtrOptions& options,
                 const ProbeFunction& probe) {
  const TaskIdLease task_id = ProcessTaskIds().Acquire();
  MtrRun run(source, destination, options);
  while (std::optional<int64_t> ttl = run.NextTtl()) {
    const IcmpResult result = probe(source, destination, *ttl, task_id.value(), run.timeout(), run.sequence());
    run.Record(result);
    const std::optional<std::chrono::nanoseconds> quiet = run.QuietAfterDeadline();
    if (quiet && result.deadline && run.NextTtl()) std::this_thread::sleep_until(probe_clock::Later(*result.deadline, *quiet));
  }
  return run.Finish();
}

namespace {

// A tcp or udp run's probe function. The flow is worked out once, before
// the first probe; when that fails, every probe fails with its error (a
// destination that is no address among them).
ProbeFunction TransportProbes(const std::string& source, const std::string& destination, MtrOptions& options) {
  const ProbeProtocol protocol = options.Protocol();
  const int64_t port = options.Port();
  const uint16_t source_port = options.SourcePort();
  return [source, destination, protocol, port, source_port, flow = std::optional<Result<ProbeFlow>>()](
             const std::string&, const std::string&, int64_t ttl, int64_t identifier, std::chrono::nanoseconds timeout,
             int64_t sequence) mutable {
    if (!flow) {
      flow = ResolveProbeFlow(source, destination, protocol, port, source_port, static_cast<uint16_t>(identifier), 0);
    }
    if (!flow->ok()) return IcmpResult::Failed(flow->error());
    ProcessProbePacer().WaitForSlot();
    return TransportProbe(flow->value(), ttl, timeout, static_cast<uint16_t>(sequence));
  };
}

}  // namespace

// The wait comes before the probe opens its sockets, so a run waiting for
// its slot holds no descriptor, and the probe's timeout starts with its send.
// A destination that is no address (or, for tcp and udp, has no route)
// sends nothing and takes no slot.
MtrResult RunMtr(const std::string& source, const std::string& destination, MtrOptions& options) {
  if (options.Protocol() != ProbeProtocol::kIcmp) {
    return RunMtr(source, destination, options, TransportProbes(source, destination, options));
  }
  const bool sends = ParseIpAddress(destination).has_value();
  const uint16_t checksum = options.FlowChecksum();
  return RunMtr(source, destination, options,
                [sends, checksum](const std::string& from, const std::string& to, int64_t ttl, int64_t identifier,
                                  std::chrono::nanoseconds timeout, int64_t sequence) {
                  if (sends) ProcessProbePacer().WaitForSlot();
                  return Icmp(from, to, ttl, identifier, timeout, sequence, checksum);
                });
}
