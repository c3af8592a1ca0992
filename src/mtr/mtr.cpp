// The path measurement run on the calling thread, one probe at a time.
#include "mtr/mtr.h"

#include "mtr/ip_address.h"
#include "mtr/mtr_run.h"
#include "mtr/probe_pacer.h"
#include "mtr/task_id.h"

MtrResult RunMtr(const std::string& source, const std::string& destination, MtrOptions& options,
                 const ProbeFunction& probe) {
  const TaskIdLease task_id = ProcessTaskIds().Acquire();
  MtrRun run(source, destination, options);
  while (std::optional<int64_t> ttl = run.NextTtl()) {
    run.Record(probe(source, destination, *ttl, task_id.value(), run.timeout(), run.sequence()));
  }
  return run.Finish();
}

// The wait comes before Icmp opens the probe's socket, so a run waiting for
// its slot holds no descriptor, and the probe's timeout starts with its send.
// A destination that is no address sends nothing and takes no slot.
MtrResult RunMtr(const std::string& source, const std::string& destination, MtrOptions& options) {
  const bool sends = ParseIpAddress(destination).has_value();
  return RunMtr(source, destination, options,
                [sends](const std::string& from, const std::string& to, int64_t ttl, int64_t identifier,
                        std::chrono::nanoseconds timeout, int64_t sequence) {
                  if (sends) ProcessProbePacer().WaitForSlot();
                  return Icmp(from, to, ttl, identifier, timeout, sequence);
                });
}
