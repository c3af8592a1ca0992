// The path measurement run on the calling thread, one probe at a time.
#include "mtr/mtr.h"

#include "mtr/mtr_run.h"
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

MtrResult RunMtr(const std::string& source, const std::string& destination, MtrOptions& options) {
  return RunMtr(source, destination, options, Icmp);
}
