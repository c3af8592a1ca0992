// The process_* figures follow the process: descriptors opened, threads
// started, the start time and the CPU time spent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "metrics/process_collector.h"

namespace {

// Reads the collector's figures as snapshots and checks them against the process itself. Each call
// to Figures() runs a fresh Collect() and flattens it into a map from family name to value, so a
// test can take one snapshot, change something by a known amount, take another and subtract.
// Lookups with operator[] read a figure that is not served as 0; the first test is where presence
// is checked, with count().
std::map<std::string, double> Figures() {
  std::map<std::string, double> figures;
  for (const auto& family : ProcessCollector().Collect()) {
    EXPECT_EQ(family.metric.size(), 1u) << family.name;
    // The expectation above does not end the loop, so an empty family is passed over here before
    // metric[0] would read past its end.
    if (family.metric.empty()) continue;
    const auto& metric = family.metric[0];
    figures[family.name] = family.type == prometheus::MetricType::Counter ? metric.counter.value : metric.gauge.value;
  }
  return figures;
}

TEST(ProcessCollectorTest, EveryFigureIsServed) {
  std::map<std::string, double> f = Figures();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_threads", "process_start_time_seconds", "process_open_fds", "process_max_fds"}) {
    EXPECT_EQ(f.count(name), 1u) << name;
  }
  EXPECT_GT(f["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(f["process_virtual_memory_bytes"], f["process_resident_memory_bytes"]);
}

TEST(ProcessCollectorTest, OpenDescriptorsAndThreadsFollowTheProcess) {
  std::map<std::string, double> before = Figures();
  std::vector<UniqueFd> opened;
  for (int i = 0; i < 3; ++i) opened.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  // The thread counts from its construction, whether or not it has reached the wait yet.
  std::thread waiting([&] {
    std::unique_lock<std::mutex> guard(mutex);
    released.wait(guard, [&] { return release; });
  });
  std::map<std::string, double> after = Figures();
  {
    std::lock_guard<std::mutex> guard(mutex);
    // Set under the mutex, so the waiter cannot test the old value and then sleep through the
    // notify.
    release = true;
  }
  released.notify_one();
  waiting.join();
  EXPECT_EQ(after["process_open_fds"] - before["process_open_fds"], 3);
  EXPECT_EQ(after["process_threads"] - before["process_threads"], 1);
}

TEST(ProcessCollectorTest, StartTimeIsThisProcessAndCpuTimeGrows) {
  std::map<std::string, double> before = Figures();
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The test binary started at most a few minutes ago, and not in the future.
  EXPECT_LE(before["process_start_time_seconds"], now + 1);
  EXPECT_GT(before["process_start_time_seconds"], now - 600);
  // Spend 0.3 s of CPU (however long that takes on a busy machine).
  auto cpu = [] {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  const double spinUntil = cpu() + 0.3;
  volatile unsigned spin = 0;
  while (cpu() < spinUntil) spin = spin + 1;
  // The bound lies 0.05 s below the CPU time spent, room for a figure that counts in coarser ticks
  // than the clock used for spinning.
  EXPECT_GE(Figures()["process_cpu_seconds_total"] - before["process_cpu_seconds_total"], 0.25);
}

}  // namespace
