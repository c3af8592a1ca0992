// The driver of the datagram engine: the thread that waits on epoll and
// turns the loop (datagram_loop.h), and the thread that hands finished
// reports over, one pair per network namespace.
#include "datagram_engine/datagram_probe_engine.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/duration_to_kernel_time.h"
#include "base/held_work.h"
#include "base/no_destructor.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/work_queue.h"
#include "datagram_engine/datagram_loop.h"
#include "run/mtr_run.h"

namespace {

class DatagramProbeEngine {
 public:
  Status Start(DatagramRunRequest request);

 private:
  Status StartThreadsLocked();
  void Loop();
  int WaitForEvents(std::array<epoll_event, 64>& events);
  void TakeRequests();

  // Shared with the threads that start runs.
  std::mutex mutex_;
  bool started_ = false;
  bool finisher_started_ = false;
  std::vector<DatagramRunRequest> incoming_;
  UniqueFd wakeup_;
  UniqueFd epoll_;
  // Calls the finished runs' `done` in order, away from the loop.
  WorkQueue finisher_;
  // The loop's: finished runs' reports on their way to the finisher.
  HeldWork reports_{[this](HeldWork::Work work) { finisher_.Push(std::move(work)); }};
  // The loop thread's own, made when it starts.
  std::unique_ptr<DatagramLoop> loop_;
};

Status DatagramProbeEngine::Start(DatagramRunRequest request) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!started_) {
    if (Status threads = StartThreadsLocked(); !threads.ok()) return threads;
  }
  // Requests queued before this one have woken the loop already: it reads
  // the counter before it takes the queue, so it takes this one with them.
  const bool wake = incoming_.empty();
  incoming_.push_back(std::move(request));
  if (!wake) return Status::Ok();
  const uint64_t one = 1;
  // A full counter still wakes the loop.
  [[maybe_unused]] ssize_t written = ::write(wakeup_.get(), &one, sizeof one);
  return Status::Ok();
}

Status DatagramProbeEngine::StartThreadsLocked() {
  if (!wakeup_.valid()) wakeup_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epoll_.valid()) epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!wakeup_.valid() || !epoll_.valid()) return Error("start task: " + SystemErrorText(errno));
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = 0;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeup_.get(), &wake) != 0 && errno != EEXIST) {
    return Error("start task: " + SystemErrorText(errno));
  }
  if (!finisher_started_) {
    if (Status finisher = StartDetachedThread([this] { finisher_.Serve(); }); !finisher.ok()) return finisher;
    finisher_started_ = true;
  }
  if (!loop_) {
    loop_ =
        std::make_unique<DatagramLoop>(epoll_.get(), ProcessProbePacer(), [this](DatagramDone done, MtrResult report) {
          reports_.Hold([done = std::move(done), report = std::move(report)]() mutable { done(std::move(report)); },
                        probe_clock::Mono::now());
        });
  }
  if (Status loop = StartDetachedThread([this] { Loop(); }); !loop.ok()) return loop;
  started_ = true;
  return Status::Ok();
}

void DatagramProbeEngine::Loop() {
  std::array<epoll_event, 64> events;
  for (;;) {
    const int ready = WaitForEvents(events);
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 == 0) {
        TakeRequests();
      } else {
        loop_->Readable(events[i].data.u64);
      }
    }
    loop_->Turn();
    reports_.HandOverIfDue(loop_->idle(), probe_clock::Mono::now());
  }
}

int DatagramProbeEngine::WaitForEvents(std::array<epoll_event, 64>& events) {
  const int size = static_cast<int>(events.size());
  int wait = loop_->WaitMilliseconds();
  const int held = reports_.WaitMilliseconds(probe_clock::Mono::now());
  if (held >= 0 && (wait < 0 || held < wait)) wait = held;
  const std::optional<probe_clock::MonoTime> paced_slot = loop_->paced_slot();
  if (paced_slot && wait != 0) {
    const auto until = *paced_slot - probe_clock::Mono::now();
    if (until <= probe_clock::Mono::duration::zero()) {
      wait = 0;
    } else if (wait < 0 || until < std::chrono::milliseconds(wait)) {
      // Slots can be closer than a millisecond, which epoll_wait's timeout
      // would round up.
      const timespec timeout = ToTimespec(until);
      const int ready = ::epoll_pwait2(epoll_.get(), events.data(), size, &timeout, nullptr);
      if (ready >= 0 || errno != ENOSYS) return ready;
      wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until).count());
    }
  }
  return ::epoll_wait(epoll_.get(), events.data(), size, wait);
}

void DatagramProbeEngine::TakeRequests() {
  uint64_t count;
  [[maybe_unused]] ssize_t drained = ::read(wakeup_.get(), &count, sizeof count);
  std::vector<DatagramRunRequest> taken;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    taken.swap(incoming_);
  }
  for (DatagramRunRequest& request : taken) loop_->Add(std::move(request));
}

// Probes go out in the network namespace of the thread that starts the run,
// with its rights: each namespace has its engine, whose threads start in it.
// A child process has none of its parent's threads, so it gets its own.
DatagramProbeEngine& EngineOfThisNamespace() {
  struct stat namespace_file {};
  const ino_t net = ::stat("/proc/thread-self/ns/net", &namespace_file) == 0 ? namespace_file.st_ino : 0;
  const std::pair<pid_t, ino_t> key{::getpid(), net};
  static NoDestructor<std::mutex> mutex;
  // Never destroyed: the engines' threads run until the process ends.
  static NoDestructor<std::map<std::pair<pid_t, ino_t>, std::unique_ptr<DatagramProbeEngine>>> engines;
  std::lock_guard<std::mutex> guard(mutex.get());
  std::unique_ptr<DatagramProbeEngine>& engine = engines.get()[key];
  if (!engine) engine = std::make_unique<DatagramProbeEngine>();
  return *engine;
}

}  // namespace

Status StartDatagramRun(std::string source, std::string destination, MtrOptions options, DatagramRunDone done) {
  return EngineOfThisNamespace().Start(
      DatagramRunRequest{std::move(source), std::move(destination), options, std::move(done)});
}

MtrResult RunMtrOnDatagramSockets(const std::string& source, const std::string& destination, MtrOptions& options) {
  options.MaxHops();
  options.TimeoutMs();
  options.SntSize();
  auto report = std::make_shared<std::promise<MtrResult>>();
  std::future<MtrResult> finished = report->get_future();
  Status started = StartDatagramRun(source, destination, options,
                                    [report](MtrResult result) { report->set_value(std::move(result)); });
  if (!started.ok()) {
    MtrRun run(source, destination, options);
    while (run.NextTtl()) run.Record(IcmpResult::Failed(started.error()));
    return run.Finish();
  }
  return finished.get();
}
