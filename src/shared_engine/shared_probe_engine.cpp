// The driver of the shared-socket engine: the thread that waits on epoll
// and turns the loop (shared_engine_loop.h) over real clocks and raw
// sockets, and the thread that hands finished reports over.
#include "shared_engine/shared_probe_engine.h"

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
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/duration_to_kernel_time.h"
#include "base/held_work.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/work_queue.h"
#include "probing/icmp_socket.h"
#include "probing/probe_clock.h"
#include "probing/probe_pacer.h"
#include "probing/route_source.h"
#include "probing/task_id.h"
#include "run/mtr_run.h"
#include "shared_engine/shared_engine_io.h"
#include "shared_engine/shared_engine_loop.h"
#include "shared_engine/raw_shared_socket.h"

namespace {

using Clock = probe_clock::Mono;

class SystemClock final : public EngineClock {
 public:
  probe_clock::MonoTime Mono() override { return Clock::now(); }
  probe_clock::Instant Now() override { return probe_clock::Now(); }
};

// Raw sockets in the loop's epoll set, under their serial.
class EpollSockets final : public EngineSockets {
 public:
  explicit EpollSockets(const UniqueFd& epoll) : epoll_(epoll) {}

  Result<std::unique_ptr<EngineSocket>> Open(IcmpVersion version, const std::string& source, ReceivedOn kind) override {
    Result<ProbeSocket> opened = ProbeSocket::Open(version, source, ProbeSocket::Use::kShared, kind);
    if (!opened.ok()) return opened.error();
    // A raw TCP or UDP socket would wake for all the host's traffic of its
    // protocol; an ICMP socket's filter is set when it opens.
    if (kind != ReceivedOn::kIcmp) opened.value().FilterForSharedFlows();
    return std::unique_ptr<EngineSocket>(std::make_unique<RawSharedSocket>(std::move(opened.value())));
  }

  Result<IpAddress> SourceFor(const IpAddress& destination, uint16_t port) override {
    return routes_.Ask(destination, port);
  }

  Status Watch(uint64_t serial, EngineSocket& socket) override {
    // Every socket the loop sees is one this opened.
    const ProbeSocket& raw = static_cast<RawSharedSocket&>(socket).socket();
    epoll_event readable{};
    readable.events = EPOLLIN;
    readable.data.u64 = serial;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, raw.fd(), &readable) != 0) {
      return Error("socket: " + SystemErrorText(errno));
    }
    by_serial_[serial] = &static_cast<RawSharedSocket&>(socket);
    if (!buffer_logged_) {
      // Answers to thousands of probes arrive together: a buffer capped low
      // (net.core.rmem_max, without CAP_NET_ADMIN) loses them.
      Logf("shared probe sockets: receive buffer of %d bytes", raw.ReceiveBufferBytes());
      buffer_logged_ = true;
    }
    return Status::Ok();
  }

  bool WatchWritable(uint64_t serial, EngineSocket& socket, bool on) override {
    epoll_event events{};
    events.events = on ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
    events.data.u64 = serial;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, static_cast<RawSharedSocket&>(socket).socket().fd(), &events) == 0;
  }

  void Forget(EngineSocket& socket) override {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, static_cast<RawSharedSocket&>(socket).socket().fd(), nullptr);
    for (auto it = by_serial_.begin(); it != by_serial_.end(); ++it) {
      if (it->second == &socket) {
        by_serial_.erase(it);
        break;
      }
    }
  }

  // The socket the wait found in error: transmit stamps that came back late.
  void DiscardLateStamps(uint64_t serial) {
    auto found = by_serial_.find(serial);
    if (found != by_serial_.end()) found->second->DiscardLateStamps();
  }

 private:
  const UniqueFd& epoll_;
  RouteAsker routes_;
  std::map<uint64_t, RawSharedSocket*> by_serial_;
  bool buffer_logged_ = false;
};

// The thread and the epoll wait that drive the loop, and the thread that
// hands reports over.
class SharedProbeEngine {
 public:
  Status Start(RunRequest request);

 private:
  Status StartThreadsLocked();
  void Loop();
  // epoll_wait until the next thing to do: a timer, an identifier retry,
  // or a paced probe's slot, the last to the nanosecond.
  int WaitForEvents(std::array<epoll_event, 16>& events);
  // Resets the counter Start wakes the loop with.
  void DrainWakeup();
  // Takes what is queued; returns false when nothing was, having told
  // Start whether the coming wait needs its wake-up.
  bool TakeQueued();

  // Shared with the threads that start runs.
  std::mutex mutex_;
  bool started_ = false;
  bool finisher_started_ = false;
  std::vector<RunRequest> incoming_;
  // False while the loop waits for a paced batch, which it wakes for anyway.
  bool wake_on_start_ = true;
  UniqueFd wakeup_;
  // Calls the finished runs' `done` in order, away from the loop.
  WorkQueue finisher_;
  // The loop's: finished runs' reports on their way to the finisher.
  HeldWork reports_{[this](HeldWork::Work work) { finisher_.Push(std::move(work)); }};

  // The loop's own.
  UniqueFd epoll_;
  SystemClock clock_;
  EpollSockets sockets_{epoll_};
  SharedEngineLoop loop_{clock_, sockets_, ProcessProbePacer(), ProcessTaskIds(),
                         [this](SharedRunDone done, MtrResult report) {
                           reports_.Hold([done = std::move(done), report = std::move(report)]() mutable {
                             done(std::move(report));
                           }, Clock::now());
                         }};
};

Status SharedProbeEngine::Start(RunRequest request) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!started_) {
    if (Status threads = StartThreadsLocked(); !threads.ok()) return threads;
  }
  // Requests queued before this one have woken the loop already, and it
  // takes the queue before every wait, so it takes this one with them.
  // Nor is it woken while a paced batch is due: it takes the queue when it
  // wakes for the batch, which the new run's first probe waits for anyway.
  const bool wake = incoming_.empty() && wake_on_start_;
  incoming_.push_back(std::move(request));
  if (!wake) return Status::Ok();
  const uint64_t one = 1;
  // A full counter still wakes the loop.
  [[maybe_unused]] ssize_t written = ::write(wakeup_.get(), &one, sizeof one);
  return Status::Ok();
}

Status SharedProbeEngine::StartThreadsLocked() {
  if (!wakeup_.valid()) wakeup_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epoll_.valid()) epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!wakeup_.valid() || !epoll_.valid()) return Error("start task: " + SystemErrorText(errno));
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = 0;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeup_.get(), &wake) != 0 && errno != EEXIST) {
    return Error("start task: " + SystemErrorText(errno));
  }
  // The finisher first: once the loop runs, it may hand over reports.
  if (!finisher_started_) {
    if (Status finisher = StartDetachedThread([this] { finisher_.Serve(); }); !finisher.ok()) return finisher;
    finisher_started_ = true;
  }
  if (Status loop = StartDetachedThread([this] { Loop(); }); !loop.ok()) return loop;
  started_ = true;
  return Status::Ok();
}

// Nothing in a turn waits: sends that find a full buffer are parked until
// the poll says the socket is writable, and reads stop after a bound.
void SharedProbeEngine::Loop() {
  std::array<epoll_event, 16> events;
  std::vector<uint64_t> writable;
  for (;;) {
    // Requests queued without a wake-up are taken before the loop waits,
    // and after: the wait ended for a paced batch they may join. The last
    // take before the wait finds the queue empty, so what it tells Start
    // holds for the wait itself.
    while (TakeQueued()) {
      loop_.Turn({});
      reports_.HandOverIfDue(loop_.idle(), Clock::now());
    }
    const int ready = WaitForEvents(events);
    TakeQueued();
    writable.clear();
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 == 0) {
        // What woke it was taken above, or is taken before the next wait.
        DrainWakeup();
        continue;
      }
      if (events[i].events & EPOLLERR) sockets_.DiscardLateStamps(events[i].data.u64);
      if (events[i].events & EPOLLOUT) writable.push_back(events[i].data.u64);
    }
    loop_.Turn(writable);
    reports_.HandOverIfDue(loop_.idle(), Clock::now());
  }
}

int SharedProbeEngine::WaitForEvents(std::array<epoll_event, 16>& events) {
  const int size = static_cast<int>(events.size());
  int wait = loop_.WaitMilliseconds();
  if (const int held = reports_.WaitMilliseconds(Clock::now()); held >= 0 && (wait < 0 || held < wait)) wait = held;
  const std::optional<probe_clock::MonoTime> paced_slot = loop_.paced_slot();
  if (paced_slot && wait != 0) {
    const auto until = *paced_slot - Clock::now();
    if (until <= Clock::duration::zero()) {
      wait = 0;
    } else if (wait < 0 || until < std::chrono::milliseconds(wait)) {
      // Slots can be closer than a millisecond; epoll_wait's timeout would
      // round every one of them up to the next.
      const timespec timeout = ToTimespec(until);
      const int ready = ::epoll_pwait2(epoll_.get(), events.data(), size, &timeout, nullptr);
      if (ready >= 0 || errno != ENOSYS) return ready;
      wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until).count());
    }
  }
  return ::epoll_wait(epoll_.get(), events.data(), size, wait);
}

bool SharedProbeEngine::TakeQueued() {
  std::vector<RunRequest> taken;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    taken.swap(incoming_);
    wake_on_start_ = !loop_.paced_slot().has_value();
  }
  for (RunRequest& request : taken) loop_.Add(std::move(request));
  return !taken.empty();
}

void SharedProbeEngine::DrainWakeup() {
  uint64_t count;
  [[maybe_unused]] ssize_t drained = ::read(wakeup_.get(), &count, sizeof count);
}

// Probes go out in the network namespace of the thread that starts the run,
// as they do from a socket of their own: each namespace has its engine,
// whose threads start in it, with that thread's privileges. A daemon has
// one; a test process may enter several, and a child it forks has none of
// its parent's threads, so it gets engines of its own.
SharedProbeEngine& EngineOfThisNamespace() {
  struct stat namespace_file {};
  const ino_t net = ::stat("/proc/thread-self/ns/net", &namespace_file) == 0 ? namespace_file.st_ino : 0;
  const std::pair<pid_t, ino_t> key{::getpid(), net};
  static NoDestructor<std::mutex> mutex;
  // Never destroyed: the engines' threads run until the process ends.
  static NoDestructor<std::map<std::pair<pid_t, ino_t>, std::unique_ptr<SharedProbeEngine>>> engines;
  std::lock_guard<std::mutex> guard(mutex.get());
  std::unique_ptr<SharedProbeEngine>& engine = engines.get()[key];
  if (!engine) engine = std::make_unique<SharedProbeEngine>();
  return *engine;
}

}  // namespace

Status StartSharedRun(std::string source, std::string destination, MtrOptions options, SharedRunDone done) {
  return EngineOfThisNamespace().Start(RunRequest{std::move(source), std::move(destination), options, std::move(done)});
}

MtrResult RunMtrOnSharedSockets(const std::string& source, const std::string& destination, MtrOptions& options) {
  // The defaults go into the caller's options, as with RunMtr.
  options.MaxHops();
  options.TimeoutMs();
  options.SntSize();
  auto report = std::make_shared<std::promise<MtrResult>>();
  std::future<MtrResult> finished = report->get_future();
  Status started = StartSharedRun(source, destination, options,
                                  [report](MtrResult result) { report->set_value(std::move(result)); });
  if (!started.ok()) {
    // No engine, no probe: every one is lost, as a run on probes of its
    // own that cannot be sent is.
    MtrRun run(source, destination, options);
    while (run.NextTtl()) run.Record(IcmpResult::Failed(started.error()));
    return run.Finish();
  }
  return finished.get();
}
