// The process_* figures every Prometheus exporter serves, read from
// /proc/self at each scrape: CPU seconds, resident and virtual memory, open
// and allowed descriptors, threads and the start time. A figure that cannot
// be read is left out of that scrape.
#pragma once

#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

class ProcessCollector : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};
