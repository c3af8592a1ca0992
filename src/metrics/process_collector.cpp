// /proc/self/stat, /proc/stat's boot time, /proc/self/fd and the
// descriptor limit, turned into the process_* families.
#include "metrics/process_collector.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

struct StatFields {
  double userTicks = 0;
  double systemTicks = 0;
  double threads = 0;
  double startTicks = 0;  // after boot
  double virtualBytes = 0;
  // In pages, unlike virtualBytes; Collect multiplies by the page size.
  double residentPages = 0;
};

// Fields of /proc/self/stat after the command name, which may hold blanks
// and parentheses and so ends at the last ')'.
std::optional<StatFields> ReadStat() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the blank after it.
  std::istringstream rest(text.substr(close + 2));
  // Field 3 (state) is the first after the name; numbering as in proc(5).
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  // The list starts at field 3, so field 14 is fields[11]. A missing field or one that is no
  // number throws, which the handler below turns into an empty result.
  auto at = [&](size_t number) { return std::stod(fields.at(number - 3)); };
  try {
    StatFields stat;
    stat.userTicks = at(14);
    stat.systemTicks = at(15);
    stat.threads = at(20);
    stat.startTicks = at(22);
    stat.virtualBytes = at(23);
    stat.residentPages = at(24);
    return stat;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<double> BootTimeSeconds() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

std::optional<double> OpenDescriptors() {
  struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
  };
  std::unique_ptr<DIR, DirCloser> dir(opendir("/proc/self/fd"));
  if (!dir) return std::nullopt;
  double count = 0;
  while (dirent* entry = readdir(dir.get())) {
    // Leaves out "." and "..", which are no descriptors.
    if (entry->d_name[0] != '.') ++count;
  }
  // With 0, 1 and 2 open, the listing also shows the one opendir holds: 4 entries, so 3 are
  // reported.
  return count - 1;  // the directory's own descriptor
}

// Appends a family with a single sample without labels, its value in the field that fits the type.
void Add(std::vector<MetricFamily>& families, std::string name, std::string help, MetricType type, double value) {
  MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  ClientMetric metric;
  if (type == MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(std::move(metric));
  families.push_back(std::move(family));
}

}  // namespace

// Reads everything anew at each scrape and keeps no state. A source that cannot be read leaves out
// its families, rather than serving zeros that would look like real figures, and the other sources
// are still served.
std::vector<MetricFamily> ProcessCollector::Collect() const {
  std::vector<MetricFamily> families;
  // The kernel gives CPU and start times in clock ticks: at 100 per second, 250 ticks are 2.5 s.
  const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double pageBytes = static_cast<double>(sysconf(_SC_PAGESIZE));
  if (std::optional<StatFields> stat = ReadStat()) {
    Add(families, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
        (stat->userTicks + stat->systemTicks) / ticksPerSecond);
    Add(families, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
        stat->residentPages * pageBytes);
    Add(families, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
        stat->virtualBytes);
    Add(families, "process_threads", "Number of threads of the process.", MetricType::Gauge, stat->threads);
    if (std::optional<double> boot = BootTimeSeconds()) {
      // The start is counted from boot, so the boot time is added: boot at 1000 and 50000 ticks at
      // 100 per second give 1500.
      Add(families, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
          MetricType::Gauge, *boot + stat->startTicks / ticksPerSecond);
    }
  }
  if (std::optional<double> open = OpenDescriptors()) {
    Add(families, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *open);
  }
  rlimit limit{};
  // An unlimited process has no number to report, so the family is left out.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    Add(families, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
        static_cast<double>(limit.rlim_cur));
  }
  return families;
}
