// Starting runs, sending their probes, reading every answer, expiring
// probes at their deadline and finishing runs, one turn at a time.
#include "shared_engine/shared_engine_loop.h"

#include "packet/ip_address.h"
#include "packet/probe_core.h"
#include "probing/probe_flow.h"
#include "run/mtr_run.h"

namespace {

using probe_clock::MonoTime;

// Probes that go out in one system call. Answers come back within
// microseconds on a near network: reading after every batch keeps them from
// piling up in the receive buffer.
constexpr size_t kBatch = 64;
// Sends per turn of the loop, so that deadlines are looked at in between.
constexpr size_t kSendsPerTurn = 1024;
// Messages read from one socket at a time: a flood of ICMP arriving as fast
// as it is read must still leave the loop time to send and to expire.
constexpr size_t kReadsPerSocket = 256;
// Messages one read takes, and the room for each (the largest answer
// worth judging fits in an Ethernet frame).
constexpr size_t kReadBatch = 64;
constexpr size_t kMessageRoom = 1500;
// While runs wait for an identifier (65536 runs in flight), how often the
// pool is asked again.
constexpr std::chrono::milliseconds kIdentifierRetry{10};

// When a message reached the host, on the monotonic clock: its read, moved
// back by how much earlier the kernel stamped it; the read itself without a
// stamp, or with one after the read (the real-time clock stepped back).
MonoTime ArrivalOf(const ProbeSocket::Received& received) {
  if (!received.stamp) return received.read.mono;
  const std::chrono::nanoseconds before_read = received.read.real - *received.stamp;
  if (before_read < std::chrono::nanoseconds::zero()) return received.read.mono;
  return received.read.mono - before_read;
}

}  // namespace

// One run in flight and its probe on the wire.
struct SharedEngineLoop::LiveRun {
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

  bool IsWildcard() const { return source == "0.0.0.0" || source == "::"; }
  // The source its messages name for the kernel: an IPv6 tcp or udp flow's
  // from an unbound socket. An IPv4 source comes with the route at no cost.
  std::optional<IpAddress> ChosenSource() const {
    if (version != IcmpVersion::kV6 || !flow_known || flow.protocol == ProbeProtocol::kIcmp || !IsWildcard()) {
      return std::nullopt;
    }
    return flow.source;
  }
  CoreProbe Probe() const { return CoreProbe{flow, run.sequence()}; }

  uint16_t identifier() const { return lease.value(); }
  // The error of a probe whose deadline passed, as its own socket says it.
  Error Timeout() const {
    return Error(std::string("read ") + (version == IcmpVersion::kV4 ? "ip4 " : "ip6 ") + local_text + ": i/o timeout");
  }
  // The error of a probe whose deadline passed before its send buffer had
  // room for it.
  Error WriteTimeout() const { return WriteError("i/o timeout"); }
  Error WriteError(const std::string& reason) const {
    return Error(std::string("write ") + (version == IcmpVersion::kV4 ? "ip4 " : "ip6 ") + local_text + "->" +
                 FormatIpAddress(*destination) + ": " + reason);
  }

  MtrRun run;
  TaskIdLease lease;
  SharedRunDone done;
  std::optional<IpAddress> destination;  // nullopt: no address, nothing is sent
  IcmpVersion version = IcmpVersion::kV4;
  std::string source;      // never empty: the wildcard of the family instead
  std::string local_text;  // the source as error texts print it
  // What every probe of the run shares, worked out when the first probe
  // goes out (a tcp or udp flow from a wildcard asks the routing table).
  ProbeFlow flow;
  bool flow_known = false;
  std::vector<uint8_t> request_bytes;  // the request of the probe in flight or parked
  int64_t ttl = 0;                     // and its hop limit
  // The probe in flight, or parked until its socket's send buffer has room.
  // Its serial is the engine's, never reused: a timer set for any earlier
  // probe (this run's, or a finished run's that had the same identifier)
  // finds another number.
  uint64_t probe = 0;
  bool parked = false;
  // Waiting out its quiet time before the next probe; the timer of `probe`
  // ends it.
  bool holding = false;
  // A udp probe's entry in the loop's ledger of unmarked answers; 0 for
  // other protocols.
  UnmarkedAnswerLedger::Token entry = 0;
  uint64_t group = 0;  // of the sockets it went out on and listens on
  // The socket its last probe was queued on, and socket_epoch_ then.
  SharedSocket* socket = nullptr;
  uint64_t socket_epoch = 0;
  probe_clock::Instant sent;
  MonoTime deadline;
};

// One socket shared by every probe of its family, source and kind.
struct SharedEngineLoop::SharedSocket {
  uint64_t serial = 0;
  std::unique_ptr<EngineSocket> socket;
  IcmpVersion version = IcmpVersion::kV4;
  ReceivedOn kind = ReceivedOn::kIcmp;
  // The sockets of one family and source share a group: a probe sent on
  // one of them takes answers read on any of them its protocol listens on.
  uint64_t group = 0;
  bool hears_unreachable = false;  // an ICMP socket of tcp or udp probes
  // Runs whose probe waits to go out, in the order they came, with their
  // probe's serial (an entry whose run moved on is stale): probes of this
  // turn, sent in batches, and behind them those a full send buffer holds.
  std::deque<std::pair<uint16_t, uint64_t>> parked;
  // The send buffer had no room: nothing goes out before the driver finds
  // the socket writable.
  bool full = false;
  bool watching_writable = false;
};

SharedEngineLoop::SharedEngineLoop(EngineClock& clock, EngineSockets& sockets, ProbePacer& pacer,
                                   TaskIdPool& identifiers, HandOver hand_over)
    : clock_(clock),
      io_(sockets),
      pacer_(pacer),
      identifiers_(identifiers),
      hand_over_(std::move(hand_over)),
      runs_(65536),
      read_buffers_(kReadBatch * kMessageRoom),
      received_(kReadBatch) {}

SharedEngineLoop::~SharedEngineLoop() {
  for (auto& entry : sockets_) io_.Forget(*entry.second->socket);
}

void SharedEngineLoop::Add(RunRequest request) { pending_.push_back(std::move(request)); }

// Every answer that reached the host by now is read before any deadline up
// to now is judged passed. A socket that holds more than a turn reads (a
// burst, or a flood) holds only what arrived after the last message read
// from it: deadlines before that arrival are judged now, the others in the
// turns that read on, so an answer that came in time counts however much
// came before it, and the loop still sends and expires as its reads go on.
void SharedEngineLoop::Turn(std::span<const uint64_t> writable) {
  const MonoTime now = clock_.Mono();
  const std::optional<MonoTime> unread_from = ReadAll();
  Expire(now, unread_from);
  // After the expiry: a parked probe whose deadline passed is not sent.
  for (uint64_t serial : writable) SendParked(serial, now);
  StartPendingRuns();
  const uint64_t before = probes_sent_;
  SendReady();
  SendPaced();
  if (probes_sent_ != before) {
    // A near network answers before the send returns (on a veth link the
    // routers' work runs inside it): those answers are taken now, and their
    // runs' next probes go out in this turn, not after another wake-up.
    ReadAll();
    SendReady();
    SendPaced();
  }
  DropStaleTimers();
}

// A probe answered leaves its timer in the queue; were it left there, the
// loop would wake at its deadline for nothing (once for every batch of
// answered probes, a second wake-up for each one that sent them).
void SharedEngineLoop::DropStaleTimers() {
  while (!timers_.empty()) {
    const Timer& timer = timers_.top();
    const LiveRun* run = runs_[timer.identifier].get();
    if (run != nullptr && run->probe == timer.probe &&
        (run->holding || run->parked || demux_.IsWaiting(timer.identifier))) {
      return;
    }
    timers_.pop();
  }
}

int SharedEngineLoop::WaitMilliseconds() const {
  if (!ready_.empty() || (!paced_.empty() && !paced_slot_)) return 0;
  int wait = -1;
  if (!timers_.empty()) {
    const auto until = timers_.top().deadline - clock_.Mono();
    if (until <= std::chrono::nanoseconds::zero()) return 0;
    // Rounded up: waking early would only wait again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until).count();
    wait = ms > 60000 ? 60000 : static_cast<int>(ms);
  }
  if (!pending_.empty() && (wait < 0 || wait > kIdentifierRetry.count())) wait = kIdentifierRetry.count();
  return wait;
}

void SharedEngineLoop::StartPendingRuns() {
  while (!pending_.empty()) {
    std::optional<TaskIdLease> lease = identifiers_.TryAcquire();
    if (!lease) return;
    const uint16_t identifier = lease->value();
    runs_[identifier] = std::make_unique<LiveRun>(pending_.front(), std::move(*lease));
    ++live_runs_;
    pending_.pop_front();
    ready_.push_back(identifier);
  }
}

void SharedEngineLoop::SendReady() {
  const bool pacing = pacer_.rate() != 0;
  size_t sent = 0;
  while (sent < kSendsPerTurn) {
    if (ready_.empty()) {
      // A probe that failed to go out lets its run try its next one.
      FlushAll();
      if (ready_.empty()) break;
      continue;
    }
    const uint16_t identifier = ready_.front();
    ready_.pop_front();
    if (!runs_[identifier]) continue;
    // A run that is over finishes at once; only a probe waits for a slot.
    if (pacing && runs_[identifier]->run.NextTtl()) {
      paced_.push_back(identifier);
      continue;
    }
    SendNext(*runs_[identifier]);
    // What is left queued is read, and judged, in the next turn.
    if (++sent % kBatch == 0) {
      FlushAll();
      ReadAll();
    }
  }
  FlushAll();
}

// The probe's deadline is set when it is sent here, so its timeout counts
// from its real send, not from when it began to wait for its slot. Paced
// probes go out in batches at least the pacer's batch span apart: runs that
// become ready in between wait for the next batch, so that while few runs
// are in flight more of them gather (each waits a little longer) and every
// wake-up sends several probes in one system call; a wake-up after a quiet
// spell costs tens of microseconds of CPU before any probe is sent. A
// batch takes the slots its probes need (at most a span of them) and goes
// out at the last one's time; as the span is a whole fraction of 100 ms, no
// 100 ms holds more than the rate allows.
void SharedEngineLoop::SendPaced() {
  while (!paced_.empty()) {
    const MonoTime now = clock_.Mono();
    if (!paced_slot_) {
      if (paced_batch_at_ && pacer_.rate() != 0) {
        // Not before a span after the last batch, nor before the slot
        // after the last one this loop took: waking sooner would wait.
        MonoTime gather = *paced_batch_at_ + pacer_.batch_span();
        if (paced_next_slot_ > gather) gather = paced_next_slot_;
        if (gather > now) {
          paced_slot_ = gather;
          paced_count_ = 0;
          break;
        }
      }
      std::optional<ProbePacer::SlotRun> slots = pacer_.ClaimRun(paced_.size(), pacer_.batch_span());
      // The rate was lifted meanwhile: the queue goes out unpaced.
      paced_slot_ = slots ? slots->last : MonoTime::min();
      paced_count_ = slots ? slots->count : paced_.size();
      if (slots) paced_next_slot_ = slots->last + slots->gap;
    }
    // Read again: the pacer read the clock after `now`, and a batch whose
    // slots all lie before the claim goes out in this turn.
    if (*paced_slot_ > clock_.Mono()) break;
    if (paced_count_ == 0) {
      paced_slot_.reset();  // gathered: the batch claims its slots now
      continue;
    }
    for (size_t sent = 0; sent < paced_count_ && !paced_.empty(); ++sent) {
      const uint16_t identifier = paced_.front();
      paced_.pop_front();
      if (runs_[identifier]) SendNext(*runs_[identifier]);
    }
    paced_batch_at_ = clock_.Mono();
    paced_slot_.reset();
  }
  FlushAll();
}

void SharedEngineLoop::SendNext(LiveRun& run) {
  while (std::optional<int64_t> ttl = run.run.NextTtl()) {
    Status sent = SendProbe(run, *ttl);
    if (sent.ok()) return;
    run.run.Record(IcmpResult::Failed(sent.error()));
  }
  Finish(run.identifier());
}

Status SharedEngineLoop::SendProbe(LiveRun& run, int64_t ttl) {
  if (!run.destination) return Error("ip: " + run.run.destination() + " is invalid");
  // The run's socket as found for its last probe, while no socket has been
  // dropped since: the lookup by family and source costs string compares.
  SharedSocket* shared = run.socket_epoch == socket_epoch_ ? run.socket : nullptr;
  if (shared == nullptr) {
    const ReceivedOn sends_on = SendsOn(run.run.protocol());
    // The ICMP socket first: every protocol hears routers' errors on it.
    Result<SharedSocket*> icmp = SocketFor(run.version, run.source, ReceivedOn::kIcmp);
    if (!icmp.ok()) return icmp.error();
    Result<SharedSocket*> found = icmp;
    if (sends_on != ReceivedOn::kIcmp) {
      found = SocketFor(run.version, run.source, sends_on);
      if (!found.ok()) return found.error();
      SharedSocket& errors = *icmp.value();
      if (!errors.hears_unreachable) {
        // Routers refuse tcp and udp probes, and destinations their ports,
        // with destination-unreachable messages.
        errors.socket->PassUnreachable();
        errors.hears_unreachable = true;
      }
    }
    shared = found.value();
    run.socket = shared;
    run.socket_epoch = socket_epoch_;
  }
  if (!run.flow_known) {
    if (Status resolved = ResolveFlow(run); !resolved.ok()) return resolved;
  }
  run.probe = next_probe_serial_++;
  run.deadline = probe_clock::Later(clock_.Mono(), run.run.timeout());
  // Each probe carries a sequence of its own (MtrRun::sequence), so an
  // answer only ever counts for the probe that caused it.
  run.request_bytes = BuildRequest(run.Probe());
  if (run.request_bytes.empty()) return run.WriteError("address family mismatch");
  // It goes out with the socket's next batch, at the latest when the turn
  // ends.
  run.ttl = ttl;
  run.parked = true;
  shared->parked.emplace_back(run.identifier(), run.probe);
  // One timer per probe, waiting to go out or on the wire: the deadline
  // covers both.
  timers_.push(Timer{run.deadline, run.identifier(), run.probe});
  return Status::Ok();
}

Status SharedEngineLoop::ResolveFlow(LiveRun& run) {
  std::string source = run.run.source();
  if (run.run.protocol() != ProbeProtocol::kIcmp && run.IsWildcard()) {
    Result<IpAddress> routed = io_.SourceFor(*run.destination, static_cast<uint16_t>(run.run.port()));
    if (!routed.ok()) return routed.error();
    source = FormatIpAddress(routed.value());
  }
  Result<ProbeFlow> flow = ResolveProbeFlow(source, run.run.destination(), run.run.protocol(), run.run.port(),
                                            run.run.source_port(), run.identifier(), run.run.flow_checksum());
  if (!flow.ok()) return flow.error();
  run.flow = flow.value();
  run.flow_known = true;
  return Status::Ok();
}

Error SharedEngineLoop::SendFailure(LiveRun& run, SharedSocket& shared, const Error& error) {
  // A source address that went away fails every send from it: its probes
  // get the error a socket of their own would meet, the bind's, and a
  // later probe opens the socket again. Any other error is this probe's.
  if (run.IsWildcard()) return error;
  Result<std::unique_ptr<EngineSocket>> again = io_.Open(run.version, run.source, shared.kind);
  if (again.ok()) return error;
  DropGroup(shared.group);
  return again.error();
}

void SharedEngineLoop::OnTheWire(LiveRun& run, uint64_t group, const Departed& departed,
                                 const probe_clock::Instant& later) {
  // The request left when the kernel stamped it, if that stamp is back
  // already: a batch's last message leaves well after the clock read
  // before it, and the loop may lose the processor in between.
  run.sent = probe_clock::Departure(departed.before_send, departed.stamp, later);
  ++probes_sent_;
  run.group = group;
  run.parked = false;
  run.entry = run.flow.protocol == ProbeProtocol::kUdp ? unmarked_.Sent(run.flow, run.sent.mono, run.deadline) : 0;
  demux_.Wait(run.identifier(), group, run.Probe());
}

void SharedEngineLoop::FlushAll() {
  const MonoTime now = clock_.Mono();
  flushing_.clear();
  for (auto& entry : sockets_) {
    const SharedSocket& shared = *entry.second;
    // A full socket waits for the driver's word, unless it could not be
    // asked to give one.
    if (!shared.parked.empty() && !(shared.full && shared.watching_writable)) flushing_.push_back(shared.serial);
  }
  for (uint64_t serial : flushing_) {
    if (SharedSocket* shared = SocketBySerial(serial)) SendQueued(*shared, now);
  }
}

void SharedEngineLoop::SendParked(uint64_t serial, MonoTime now) {
  SharedSocket* shared = SocketBySerial(serial);
  if (shared == nullptr) return;
  shared->full = false;
  SendQueued(*shared, now);
}

void SharedEngineLoop::SendQueued(SharedSocket& first, MonoTime now) {
  const uint64_t serial = first.serial;
  SharedSocket* shared = &first;
  while (!shared->parked.empty()) {
    taken_.clear();
    outgoing_.clear();
    while (taken_.size() < kBatch && !shared->parked.empty()) {
      const auto [identifier, probe] = shared->parked.front();
      shared->parked.pop_front();
      LiveRun* run = runs_[identifier].get();
      if (run == nullptr || !run->parked || run->probe != probe) continue;  // expired meanwhile
      if (run->deadline <= now) {
        // Not expired yet, as answers to others wait to be read, but too
        // late to leave; its timer finds it moved on.
        run->parked = false;
        run->run.Record(IcmpResult::Failed(run->WriteTimeout()));
        ready_.push_back(identifier);
        continue;
      }
      taken_.emplace_back(identifier, probe);
      outgoing_.push_back(OutgoingProbe{run->request_bytes, *run->destination, run->ttl, run->ChosenSource()});
    }
    if (taken_.empty()) break;
    shared->socket->TrySendBatch(outgoing_, sent_);
    const probe_clock::Instant later = clock_.Now();
    const size_t left = sent_.departed.size();
    for (size_t i = 0; i < left; ++i) OnTheWire(*runs_[taken_[i].first], shared->group, sent_.departed[i], later);
    if (left == taken_.size()) continue;
    // The untried ones go back to the front, in their order.
    const size_t untried = sent_.failed ? left + 1 : left;
    for (size_t i = taken_.size(); i-- > untried;) shared->parked.push_front(taken_[i]);
    if (!sent_.failed) {
      shared->full = true;
      WatchWritable(*shared, true);
      return;
    }
    LiveRun& run = *runs_[taken_[left].first];
    run.parked = false;
    run.run.Record(IcmpResult::Failed(SendFailure(run, *shared, *sent_.failed)));
    ready_.push_back(run.identifier());
    shared = SocketBySerial(serial);
    if (shared == nullptr) return;  // dropped, its waiting runs handed back
  }
  WatchWritable(*shared, false);
}

void SharedEngineLoop::WatchWritable(SharedSocket& shared, bool on) {
  if (shared.watching_writable == on) return;
  if (io_.WatchWritable(shared.serial, *shared.socket, on)) shared.watching_writable = on;
}

SharedEngineLoop::SharedSocket* SharedEngineLoop::SocketBySerial(uint64_t serial) {
  for (auto& entry : sockets_) {
    if (entry.second->serial == serial) return entry.second.get();
  }
  return nullptr;
}

Result<SharedEngineLoop::SharedSocket*> SharedEngineLoop::SocketFor(IcmpVersion version, const std::string& source,
                                                                    ReceivedOn kind) {
  auto key = std::make_tuple(version, source, kind);
  auto found = sockets_.find(key);
  if (found != sockets_.end()) return found->second.get();
  Result<std::unique_ptr<EngineSocket>> opened = io_.Open(version, source, kind);
  if (!opened.ok()) return opened.error();
  auto shared = std::make_unique<SharedSocket>();
  shared->serial = next_serial_++;
  shared->socket = std::move(opened.value());
  shared->version = version;
  shared->kind = kind;
  uint64_t& group = groups_[std::make_pair(version, source)];
  if (group == 0) group = next_group_++;
  shared->group = group;
  if (Status watched = io_.Watch(shared->serial, *shared->socket); !watched.ok()) return watched.error();
  SharedSocket* raw = shared.get();
  sockets_[key] = std::move(shared);
  return raw;
}

// Probes still waiting on it get nothing more and run into their deadline.
void SharedEngineLoop::DropSocket(SharedSocket& socket) {
  ++socket_epoch_;
  io_.Forget(*socket.socket);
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

// Sockets opened again for the source form a new group: what they read is
// not the answer of a probe sent before, as it would not be for a socket of
// its own.
void SharedEngineLoop::DropGroup(uint64_t group) {
  for (auto it = groups_.begin(); it != groups_.end(); ++it) {
    if (it->second == group) {
      groups_.erase(it);
      break;
    }
  }
  std::vector<SharedSocket*> members;
  for (auto& entry : sockets_) {
    if (entry.second->group == group) members.push_back(entry.second.get());
  }
  for (SharedSocket* member : members) DropSocket(*member);
}

std::optional<MonoTime> SharedEngineLoop::ReadAll() {
  std::vector<SharedSocket*> all;
  all.reserve(sockets_.size());
  for (auto& entry : sockets_) all.push_back(entry.second.get());
  std::optional<MonoTime> unread_from;
  for (SharedSocket* socket : all) {
    const std::optional<MonoTime> cut = Read(*socket);
    if (cut && (!unread_from || *cut < *unread_from)) unread_from = cut;
  }
  return unread_from;
}

std::optional<MonoTime> SharedEngineLoop::Read(SharedSocket& shared) {
  const IcmpVersion version = shared.version;
  MonoTime last_arrival;
  for (size_t reads = 0; reads < kReadsPerSocket;) {
    Result<size_t> got = shared.socket->ReceiveBatch(read_buffers_, kMessageRoom, received_);
    if (!got.ok()) {
      // The socket is of no more use: the probes that wait on it fail with
      // its error, and a later probe opens it again.
      for (std::unique_ptr<LiveRun>& run : runs_) {
        if (!run || run->group != shared.group || !ListensOn(run->run.protocol(), shared.kind) ||
            !demux_.IsWaiting(run->identifier())) {
          continue;
        }
        demux_.Stop(run->identifier());
        run->run.Record(IcmpResult::Unanswered(got.error()));
        ready_.push_back(run->identifier());
      }
      DropSocket(shared);
      return std::nullopt;
    }
    const size_t count = got.value();
    for (size_t i = 0; i < count; ++i) {
      const ProbeSocket::Received& received = received_[i];
      last_arrival = ArrivalOf(received);
      Take(shared, version, received,
           std::span<const uint8_t>(read_buffers_.data() + i * kMessageRoom, received.length));
    }
    // A read that found fewer than it had room for emptied the queue.
    if (count < kReadBatch) return std::nullopt;
    reads += count;
  }
  return last_arrival;
}

void SharedEngineLoop::Take(SharedSocket& shared, IcmpVersion version, const ProbeSocket::Received& received,
                            std::span<const uint8_t> bytes) {
  std::optional<std::span<const uint8_t>> message = MessageOf(version, bytes);
  if (!message) return;
  const auto* sender = reinterpret_cast<const sockaddr*>(&received.sender);
  std::optional<IpAddress> sender_address = SockaddrIpAddress(sender, received.sender_length);
  if (!sender_address) return;
  std::optional<AnswerDemux::Answer> answered =
      demux_.Match(version, shared.group, shared.kind, *sender_address, *message);
  if (!answered) return;
  const uint16_t identifier = answered->run;
  LiveRun& run = *runs_[identifier];
  const probe_clock::Arrival arrival = probe_clock::Judge(run.sent, received.stamp, received.read, run.deadline);
  // On its way before the request was: no answer, and the probe waits on.
  if (arrival.before_departure) return;
  const bool unmarked = shared.kind == ReceivedOn::kUdp;
  if (arrival.before_deadline && run.entry != 0) {
    // A service's datagram that is not this probe's counts for nothing.
    if (unmarked && !unmarked_.Take(run.entry, run.sent.mono + arrival.round_trip)) return;
    if (!unmarked) unmarked_.Quoted(run.entry);
  }
  demux_.Stop(identifier);
  if (!arrival.before_deadline) {
    run.run.Record(IcmpResult::Unanswered(run.Timeout()));
  } else {
    IcmpResult answer;
    answer.success = true;
    answer.sent = true;
    answer.address = FormatSockaddr(sender, received.sender_length);
    answer.elapsed = arrival.round_trip;
    answer.refused = answered->verdict == ProbeVerdict::kRefused;
    answer.unmarked = unmarked;
    run.run.Record(answer);
  }
  Resume(run);
}

void SharedEngineLoop::Expire(MonoTime now, std::optional<MonoTime> unread_from) {
  while (!timers_.empty() && timers_.top().deadline <= now) {
    if (unread_from && timers_.top().deadline >= *unread_from) return;
    const Timer timer = timers_.top();
    timers_.pop();
    LiveRun* run = runs_[timer.identifier].get();
    if (run == nullptr || run->probe != timer.probe) continue;
    if (run->holding) {
      run->holding = false;
      ready_.push_back(timer.identifier);
    } else if (run->parked) {
      // Its entry in the socket's queue goes stale and is skipped.
      run->parked = false;
      run->run.Record(IcmpResult::Failed(run->WriteTimeout()));
      ready_.push_back(timer.identifier);
    } else {
      if (!demux_.IsWaiting(timer.identifier)) continue;
      demux_.Stop(timer.identifier);
      run->run.Record(IcmpResult::Unanswered(run->Timeout()));
      Resume(*run);
    }
  }
}

void SharedEngineLoop::Resume(LiveRun& run) {
  const std::optional<std::chrono::nanoseconds> quiet = run.run.QuietAfterDeadline();
  if (quiet && run.run.NextTtl()) {
    const MonoTime until = probe_clock::Later(run.deadline, *quiet);
    if (until > clock_.Mono()) {
      run.holding = true;
      run.probe = next_probe_serial_++;
      timers_.push(Timer{until, run.identifier(), run.probe});
      return;
    }
  }
  ready_.push_back(run.identifier());
}

void SharedEngineLoop::Finish(uint16_t identifier) {
  std::unique_ptr<LiveRun> run = std::move(runs_[identifier]);
  --live_runs_;
  demux_.Stop(identifier);
  MtrResult report = run->run.Finish();
  hand_over_(std::move(run->done), std::move(report));
  // The run's identifier goes back to the pool here, with the run.
}
