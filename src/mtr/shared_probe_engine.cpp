// The event loop of the shared-socket engine: starting runs, sending their
// probes, reading every answer, expiring probes at their deadline, and
// handing finished reports to a thread of their own.
#include "mtr/shared_probe_engine.h"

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
#include <queue>
#include <utility>
#include <vector>

#include "base/duration_to_kernel_time.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "mtr/answer_demux.h"
#include "mtr/icmp.h"
#include "mtr/icmp_packet.h"
#include "mtr/icmp_socket.h"
#include "mtr/ip_address.h"
#include "mtr/mtr.h"
#include "mtr/mtr_run.h"
#include "mtr/probe_clock.h"
#include "mtr/probe_pacer.h"
#include "mtr/task_id.h"

namespace {

using Clock = probe_clock::Mono;

constexpr size_t kReadBufferSize = 1500;
// Answers come back within microseconds on a near network: reading between
// short bursts of sends keeps them from piling up in the receive buffer.
constexpr int kSendsBetweenReads = 32;
// Sends per turn of the loop, so that deadlines are looked at in between.
constexpr int kSendsPerTurn = 1024;
// Messages read from one socket at a time: a flood of ICMP arriving as fast
// as it is read must still leave the loop time to send and to expire.
constexpr int kReadsPerSocket = 256;
// While runs wait for an identifier (65536 runs in flight), how often the
// pool is asked again.
constexpr std::chrono::milliseconds kIdentifierRetry{10};

IcmpResult Failure(Error error) {
  IcmpResult result;
  result.status = std::move(error);
  return result;
}

struct RunRequest {
  std::string source;
  std::string destination;
  MtrOptions options;
  SharedRunDone done;
};

// One run in flight and its probe on the wire.
struct LiveRun {
  LiveRun(RunRequest& request, TaskIdLease lease_)
      : run(request.source, request.destination, request.options),
        lease(std::move(lease_)),
        done(std::move(request.done)),
        destination(ParseIpAddress(request.destination)) {
    if (!destination) return;
    version = destination->IsIpv4Like() ? IcmpVersion::kV4 : IcmpVersion::kV6;
    if (version == IcmpVersion::kV4) destination = destination->Unmapped();
    source = request.source.empty() ? (version == IcmpVersion::kV4 ? "0.0.0.0" : "::") : request.source;
    std::optional<IpAddress> local = ParseIpAddress(source);
    local_text = local ? FormatIpAddress(local->Unmapped()) : source;
  }

  uint16_t identifier() const { return lease.value(); }
  // The error of a probe whose deadline passed, as its own socket says it.
  Error Timeout() const {
    return Error(std::string("read ") + (version == IcmpVersion::kV4 ? "ip4 " : "ip6 ") + local_text + ": i/o timeout");
  }
  // The error of a probe whose deadline passed before its send buffer had
  // room for it.
  Error WriteTimeout() const {
    return Error(std::string("write ") + (version == IcmpVersion::kV4 ? "ip4 " : "ip6 ") + local_text + "->" +
                 FormatIpAddress(*destination) + ": i/o timeout");
  }

  MtrRun run;
  TaskIdLease lease;
  SharedRunDone done;
  std::optional<IpAddress> destination;  // nullopt: no address, nothing is sent
  IcmpVersion version = IcmpVersion::kV4;
  std::string source;      // never empty: the wildcard of the family instead
  std::string local_text;  // the source as error texts print it
  ProbePayload payload{};
  std::vector<uint8_t> request_bytes;  // the request of the probe in flight or parked
  // The probe in flight, or parked until its socket's send buffer has room.
  // Its serial is the engine's, never reused: a timer set for any earlier
  // probe (this run's, or a finished run's that had the same identifier)
  // finds another number.
  uint64_t probe = 0;
  bool parked = false;
  uint64_t socket = 0;  // the serial of the socket it went out on
  probe_clock::Instant sent;
  Clock::time_point deadline;
};

// One socket shared by every probe of its family and source.
struct SharedSocket {
  uint64_t serial;
  ProbeSocket socket;
  int64_t hop_limit = 0;  // as last set; 0 before the first
  // Runs whose probe found the send buffer full, in the order they came,
  // with their probe's serial (an entry whose run moved on is stale). While
  // it is not empty, the loop also waits for this socket to be writable, and
  // new probes queue behind it.
  std::deque<std::pair<uint16_t, uint64_t>> parked;
  bool watching_writable = false;
};

struct Timer {
  Clock::time_point deadline;
  uint16_t identifier;
  uint64_t probe;
  bool operator>(const Timer& other) const { return deadline > other.deadline; }
};

// Calls the finished runs' `done` in order, away from the loop.
class Finisher {
 public:
  void Push(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      queue_.push_back(std::move(work));
    }
    ready_.notify_one();
  }
  void Serve() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
};

class SharedProbeEngine {
 public:
  Status Start(RunRequest request);

 private:
  Status StartThreadsLocked();
  void Loop();
  // epoll_wait until the next thing to do: a timer, an identifier retry,
  // or a paced probe's slot, the last to the nanosecond.
  int WaitForEvents(std::array<epoll_event, 16>& events);
  void TakeRequests();
  void StartPendingRuns();
  void SendReady();
  // Sends the paced runs' probes whose slots have come, in the order the
  // runs became ready, and claims the slot of the next one.
  void SendPaced();
  // Sends the run's next probe, or records failed ones until one is sent or
  // the run is over.
  void SendNext(LiveRun& run);
  // Sends the run's next probe or parks it behind a full send buffer; an
  // error is the probe's.
  [[nodiscard]] Status SendProbe(LiveRun& run, int64_t ttl);
  // One send attempt without waiting: false when the send buffer is full.
  // After an error `shared` may have been dropped.
  [[nodiscard]] Result<bool> Transmit(LiveRun& run, SharedSocket& shared, int64_t ttl);
  void Park(LiveRun& run, SharedSocket& shared);
  // Sends parked probes of a socket the loop found writable, in order,
  // until the buffer is full again.
  void SendParked(uint64_t serial);
  void WatchWritable(SharedSocket& shared, bool on);
  [[nodiscard]] Result<SharedSocket*> SocketFor(IcmpVersion version, const std::string& source);
  SharedSocket* SocketBySerial(uint64_t serial);
  // Its parked runs try again, on a socket opened anew.
  void DropSocket(SharedSocket& socket);
  // Reads what every socket has queued and hands each answer to its probe.
  void ReadAll();
  void Read(SharedSocket& socket);
  void Expire(Clock::time_point now);
  void Finish(uint16_t identifier);
  int WaitMilliseconds() const;

  // Shared with the threads that start runs.
  std::mutex mutex_;
  bool started_ = false;
  bool finisher_started_ = false;
  std::vector<RunRequest> incoming_;
  UniqueFd wakeup_;
  Finisher finisher_;

  // The loop's own.
  UniqueFd epoll_;
  std::deque<RunRequest> pending_;  // waiting for an identifier
  std::vector<std::unique_ptr<LiveRun>> runs_ = std::vector<std::unique_ptr<LiveRun>>(65536);
  std::deque<uint16_t> ready_;  // runs whose next probe is to be sent
  // With a probe rate: runs whose next probe waits for a send slot, each
  // at most once (a run is here only while it has no probe in flight), and
  // the slot claimed for the first of them. The slot is set only while the
  // queue is not empty; the loop claims one slot at a time, so probes of
  // the other engine that come meanwhile take their turn in between.
  std::deque<uint16_t> paced_;
  std::optional<Clock::time_point> paced_slot_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  AnswerDemux demux_;
  std::map<std::pair<IcmpVersion, std::string>, std::unique_ptr<SharedSocket>> sockets_;
  uint64_t next_serial_ = 1;        // of sockets; 0 is the wake-up's
  uint64_t next_probe_serial_ = 1;  // of probes
  bool buffer_logged_ = false;
  std::array<uint8_t, kReadBufferSize> buffer_{};
};

Status SharedProbeEngine::Start(RunRequest request) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!started_) {
    if (Status threads = StartThreadsLocked(); !threads.ok()) return threads;
  }
  incoming_.push_back(std::move(request));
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
    const int ready = WaitForEvents(events);
    writable.clear();
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 == 0) {
        TakeRequests();
      } else if (events[i].events & EPOLLOUT) {
        writable.push_back(events[i].data.u64);
      }
    }
    // Every answer that reached the host by now is read before any deadline
    // up to now is judged passed, unless a flood keeps a socket fuller than
    // a turn's reads: then deadlines are still kept, on time.
    const Clock::time_point now = Clock::now();
    ReadAll();
    Expire(now);
    // After the expiry: a parked probe whose deadline passed is not sent.
    for (uint64_t serial : writable) SendParked(serial);
    StartPendingRuns();
    SendReady();
    SendPaced();
  }
}

int SharedProbeEngine::WaitForEvents(std::array<epoll_event, 16>& events) {
  const int size = static_cast<int>(events.size());
  int wait = WaitMilliseconds();
  if (paced_slot_ && wait != 0) {
    const auto until = *paced_slot_ - Clock::now();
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

int SharedProbeEngine::WaitMilliseconds() const {
  if (!ready_.empty() || (!paced_.empty() && !paced_slot_)) return 0;
  int wait = -1;
  if (!timers_.empty()) {
    const auto until = timers_.top().deadline - Clock::now();
    if (until <= Clock::duration::zero()) return 0;
    // Rounded up: waking early would only wait again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until).count();
    wait = ms > 60000 ? 60000 : static_cast<int>(ms);
  }
  if (!pending_.empty() && (wait < 0 || wait > kIdentifierRetry.count())) wait = kIdentifierRetry.count();
  return wait;
}

void SharedProbeEngine::TakeRequests() {
  uint64_t count;
  [[maybe_unused]] ssize_t drained = ::read(wakeup_.get(), &count, sizeof count);
  std::vector<RunRequest> taken;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    taken.swap(incoming_);
  }
  for (RunRequest& request : taken) pending_.push_back(std::move(request));
}

void SharedProbeEngine::StartPendingRuns() {
  while (!pending_.empty()) {
    std::optional<TaskIdLease> lease = ProcessTaskIds().TryAcquire();
    if (!lease) return;
    const uint16_t identifier = lease->value();
    runs_[identifier] = std::make_unique<LiveRun>(pending_.front(), std::move(*lease));
    pending_.pop_front();
    ready_.push_back(identifier);
  }
}

void SharedProbeEngine::SendReady() {
  const bool pacing = ProcessProbePacer().rate() != 0;
  for (int sent = 0; sent < kSendsPerTurn && !ready_.empty(); ++sent) {
    const uint16_t identifier = ready_.front();
    ready_.pop_front();
    if (!runs_[identifier]) continue;
    // A run that is over finishes at once; only a probe waits for a slot.
    if (pacing && runs_[identifier]->run.NextTtl()) {
      paced_.push_back(identifier);
      continue;
    }
    SendNext(*runs_[identifier]);
    if ((sent + 1) % kSendsBetweenReads == 0) ReadAll();
  }
}

// The probe's deadline is set when it is sent here, so its timeout counts
// from its real send, not from when it began to wait for its slot.
void SharedProbeEngine::SendPaced() {
  while (!paced_.empty()) {
    if (!paced_slot_) {
      paced_slot_ = ProcessProbePacer().Claim();
      // The rate was lifted meanwhile: the queue goes out unpaced.
      if (!paced_slot_) paced_slot_ = Clock::time_point::min();
    }
    if (*paced_slot_ > Clock::now()) return;
    const uint16_t identifier = paced_.front();
    paced_.pop_front();
    paced_slot_.reset();
    if (runs_[identifier]) SendNext(*runs_[identifier]);
  }
}

void SharedProbeEngine::SendNext(LiveRun& run) {
  while (std::optional<int64_t> ttl = run.run.NextTtl()) {
    Status sent = SendProbe(run, *ttl);
    if (sent.ok()) return;
    run.run.Record(Failure(sent.error()));
  }
  Finish(run.identifier());
}

Status SharedProbeEngine::SendProbe(LiveRun& run, int64_t ttl) {
  if (!run.destination) return Error("ip: " + run.run.destination() + " is invalid");
  Result<SharedSocket*> found = SocketFor(run.version, run.source);
  if (!found.ok()) return found.error();
  SharedSocket* shared = found.value();
  run.probe = next_probe_serial_++;
  run.deadline = probe_clock::DeadlineAfter(run.run.timeout());
  // Each probe carries a sequence of its own (MtrRun::sequence), so an
  // answer only ever counts for the probe that caused it.
  run.payload = MakeProbePayload(run.run.sequence());
  run.request_bytes = EncodeEchoRequest(run.version, run.identifier(), run.run.sequence(), run.payload);
  if (!shared->parked.empty()) {
    Park(run, *shared);
  } else {
    Result<bool> sent = Transmit(run, *shared, ttl);
    if (!sent.ok()) return sent.error();
    if (!sent.value()) Park(run, *shared);
  }
  // One timer per probe, parked or on the wire: the deadline covers both.
  timers_.push(Timer{run.deadline, run.identifier(), run.probe});
  return Status::Ok();
}

Result<bool> SharedProbeEngine::Transmit(LiveRun& run, SharedSocket& shared, int64_t ttl) {
  if (shared.hop_limit != ttl) {
    if (Status set = shared.socket.SetHopLimit(ttl); !set.ok()) return set.error();
    shared.hop_limit = ttl;
  }
  Result<std::optional<probe_clock::Instant>> sent = shared.socket.TrySendTo(run.request_bytes, *run.destination);
  if (!sent.ok()) {
    // A source address that went away fails every send from it: its probes
    // get the error a socket of their own would meet, the bind's, and a
    // later probe opens the socket again. Any other error is this probe's.
    if (run.source == "0.0.0.0" || run.source == "::") return sent.error();
    Result<ProbeSocket> again = ProbeSocket::Open(run.version, run.source, ProbeSocket::Use::kShared);
    if (again.ok()) return sent.error();
    DropSocket(shared);
    return again.error();
  }
  if (!sent.value()) return false;
  // The request left when the kernel stamped it, if that stamp is back
  // already: the loop may lose the processor between its clock read and
  // the send.
  run.sent = probe_clock::Departure(*sent.value(), shared.socket.transmit_stamp(), probe_clock::Now());
  run.socket = shared.serial;
  run.parked = false;
  demux_.Wait(shared.serial, ProbeMark{run.identifier(), run.run.sequence(), run.payload, *run.destination});
  return true;
}

void SharedProbeEngine::Park(LiveRun& run, SharedSocket& shared) {
  run.parked = true;
  shared.parked.emplace_back(run.identifier(), run.probe);
  WatchWritable(shared, true);
}

void SharedProbeEngine::SendParked(uint64_t serial) {
  SharedSocket* shared = SocketBySerial(serial);
  if (shared == nullptr) return;
  while (!shared->parked.empty()) {
    const auto [identifier, probe] = shared->parked.front();
    shared->parked.pop_front();
    LiveRun* run = runs_[identifier].get();
    if (run == nullptr || !run->parked || run->probe != probe) continue;  // expired meanwhile
    const std::optional<int64_t> ttl = run->run.NextTtl();
    Result<bool> sent = Transmit(*run, *shared, ttl.value_or(0));
    if (!sent.ok()) {
      run->parked = false;
      run->run.Record(Failure(sent.error()));
      ready_.push_back(identifier);
      shared = SocketBySerial(serial);
      if (shared == nullptr) return;  // dropped, its parked runs handed back
      continue;
    }
    if (!sent.value()) {
      shared->parked.emplace_front(identifier, probe);
      return;
    }
    ready_.push_back(identifier);
  }
  WatchWritable(*shared, false);
}

void SharedProbeEngine::WatchWritable(SharedSocket& shared, bool on) {
  if (shared.watching_writable == on) return;
  epoll_event events{};
  events.events = on ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
  events.data.u64 = shared.serial;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, shared.socket.fd(), &events) == 0) shared.watching_writable = on;
}

SharedSocket* SharedProbeEngine::SocketBySerial(uint64_t serial) {
  for (auto& entry : sockets_) {
    if (entry.second->serial == serial) return entry.second.get();
  }
  return nullptr;
}

Result<SharedSocket*> SharedProbeEngine::SocketFor(IcmpVersion version, const std::string& source) {
  auto key = std::make_pair(version, source);
  auto found = sockets_.find(key);
  if (found != sockets_.end()) return found->second.get();
  Result<ProbeSocket> opened = ProbeSocket::Open(version, source, ProbeSocket::Use::kShared);
  if (!opened.ok()) return opened.error();
  auto shared = std::make_unique<SharedSocket>(SharedSocket{next_serial_++, std::move(opened.value()), 0, {}, false});
  epoll_event readable{};
  readable.events = EPOLLIN;
  readable.data.u64 = shared->serial;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, shared->socket.fd(), &readable) != 0) {
    return Error("socket: " + SystemErrorText(errno));
  }
  if (!buffer_logged_) {
    // Answers to thousands of probes arrive together: a buffer capped low
    // (net.core.rmem_max, without CAP_NET_ADMIN) loses them.
    Logf("shared probe sockets: receive buffer of %d bytes", shared->socket.ReceiveBufferBytes());
    buffer_logged_ = true;
  }
  SharedSocket* raw = shared.get();
  sockets_[key] = std::move(shared);
  return raw;
}

// Probes still waiting on it get nothing more and run into their deadline.
void SharedProbeEngine::DropSocket(SharedSocket& socket) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, socket.socket.fd(), nullptr);
  for (const auto& [identifier, probe] : socket.parked) {
    LiveRun* run = runs_[identifier].get();
    if (run == nullptr || !run->parked || run->probe != probe) continue;
    run->parked = false;
    ready_.push_back(identifier);
  }
  for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
    if (it->second.get() == &socket) {
      sockets_.erase(it);
      return;
    }
  }
}

void SharedProbeEngine::ReadAll() {
  std::vector<SharedSocket*> all;
  all.reserve(sockets_.size());
  for (auto& entry : sockets_) all.push_back(entry.second.get());
  for (SharedSocket* socket : all) Read(*socket);
}

void SharedProbeEngine::Read(SharedSocket& shared) {
  const IcmpVersion version = shared.socket.version();
  shared.socket.DiscardTransmitStamps();
  for (int reads = 0; reads < kReadsPerSocket; ++reads) {
    Result<std::optional<ProbeSocket::Received>> got = shared.socket.ReceiveQueued(buffer_);
    if (!got.ok()) {
      // The socket is of no more use: the probes that wait on it fail with
      // its error, and a later probe opens it again.
      for (std::unique_ptr<LiveRun>& run : runs_) {
        if (!run || run->socket != shared.serial || !demux_.IsWaiting(run->identifier())) continue;
        demux_.Stop(run->identifier());
        run->run.Record(Failure(got.error()));
        ready_.push_back(run->identifier());
      }
      DropSocket(shared);
      return;
    }
    if (!got.value()) return;
    const ProbeSocket::Received& received = *got.value();
    std::span<const uint8_t> message(buffer_.data(), received.length);
    if (version == IcmpVersion::kV4) {
      std::optional<std::span<const uint8_t>> icmp = StripIpv4Header(message);
      if (!icmp) continue;
      message = *icmp;
    }
    const auto* sender = reinterpret_cast<const sockaddr*>(&received.sender);
    std::optional<IpAddress> sender_address = SockaddrIpAddress(sender, received.sender_length);
    if (!sender_address) continue;
    std::optional<uint16_t> identifier = demux_.Match(version, shared.serial, *sender_address, message);
    if (!identifier) continue;
    LiveRun& run = *runs_[*identifier];
    const probe_clock::Arrival arrival = probe_clock::Judge(run.sent, received.stamp, received.read, run.deadline);
    // On its way before the request was: no answer, and the probe waits on.
    if (arrival.before_departure) continue;
    demux_.Stop(*identifier);
    if (!arrival.before_deadline) {
      run.run.Record(Failure(run.Timeout()));
    } else {
      IcmpResult answer;
      answer.success = true;
      answer.address = FormatSockaddr(sender, received.sender_length);
      answer.elapsed = arrival.round_trip;
      run.run.Record(answer);
    }
    ready_.push_back(*identifier);
  }
}

void SharedProbeEngine::Expire(Clock::time_point now) {
  while (!timers_.empty() && timers_.top().deadline <= now) {
    const Timer timer = timers_.top();
    timers_.pop();
    LiveRun* run = runs_[timer.identifier].get();
    if (run == nullptr || run->probe != timer.probe) continue;
    if (run->parked) {
      // Its entry in the socket's queue goes stale and is skipped.
      run->parked = false;
      run->run.Record(Failure(run->WriteTimeout()));
    } else {
      if (!demux_.IsWaiting(timer.identifier)) continue;
      demux_.Stop(timer.identifier);
      run->run.Record(Failure(run->Timeout()));
    }
    ready_.push_back(timer.identifier);
  }
}

void SharedProbeEngine::Finish(uint16_t identifier) {
  std::unique_ptr<LiveRun> run = std::move(runs_[identifier]);
  demux_.Stop(identifier);
  auto report = std::make_shared<MtrResult>(run->run.Finish());
  finisher_.Push([done = std::move(run->done), report]() mutable { done(std::move(*report)); });
  // The run's identifier goes back to the pool here, with the run.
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
    // No engine, no probe: every one is lost, as RunMtr's contract says.
    return RunMtr(source, destination, options,
                  [&](const std::string&, const std::string&, int64_t, int64_t, std::chrono::nanoseconds, int64_t) {
                    return Failure(started.error());
                  });
  }
  return finished.get();
}
