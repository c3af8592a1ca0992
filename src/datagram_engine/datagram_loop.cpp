// Starting runs, sending their probes on datagram sockets, reading their
// answers and errors, expiring probes at their deadline, finishing runs.
#include "datagram_engine/datagram_loop.h"

#include <sys/epoll.h>

#include "packet/icmp_packet.h"
#include "packet/ip_address.h"
#include "run/mtr_run.h"

namespace {

using probe_clock::MonoTime;

// Sends per turn, so that deadlines and answers are looked at in between.
constexpr int kSendsPerTurn = 1024;

}  // namespace

struct DatagramLoop::LiveRun {
  LiveRun(DatagramRunRequest& request, uint64_t serial_)
      : run(request.source, request.destination, request.options),
        done(std::move(request.done)),
        serial(serial_),
        destination(ParseIpAddress(request.destination)) {
    if (!destination) return;
    version = destination->IsIpv4Like() ? IcmpVersion::kV4 : IcmpVersion::kV6;
    if (version == IcmpVersion::kV4) destination = destination->Unmapped();
    const std::string wildcard = version == IcmpVersion::kV4 ? "0.0.0.0" : "::";
    source = request.source == wildcard ? "" : request.source;
    std::optional<IpAddress> local = ParseIpAddress(source);
    local_text = local ? FormatIpAddress(local->Unmapped()) : (source.empty() ? wildcard : source);
    port = static_cast<uint16_t>(run.port());
    source_port =
        run.source_port() != 0 ? run.source_port() : DefaultFlowSourcePort(*destination, run.protocol(), port);
    flow_checksum = run.flow_checksum() != 0 ? run.flow_checksum() : DefaultFlowChecksum(*destination);
  }

  // The error of a probe whose deadline passed, as the raw engines word it.
  Error Timeout() const {
    return Error(std::string("read ") + (version == IcmpVersion::kV4 ? "ip4 " : "ip6 ") + local_text + ": i/o timeout");
  }

  MtrRun run;
  DatagramDone done;
  const uint64_t serial;
  std::optional<IpAddress> destination;  // nullopt: no address, nothing is sent
  IcmpVersion version = IcmpVersion::kV4;
  std::string source;  // empty: any
  std::string local_text;
  uint16_t port = 0;
  uint16_t source_port = 0;
  uint16_t flow_checksum = 0;
  // icmp and udp: the run's socket; tcp: the probe's, while it waits.
  std::optional<DatagramSocket> socket;
  bool watched = false;
  // The probe in flight, or the quiet time after one (holding); `probe`
  // names it for its timer.
  uint64_t probe = 0;
  bool in_flight = false;
  bool holding = false;
  uint16_t sequence = 0;
  ProbePayload payload{};  // icmp: the echo request's
  probe_clock::Instant sent;
  MonoTime deadline;
  ProbeFlow flow;  // udp: for the ledger of unmarked answers
  UnmarkedAnswerLedger::Token entry = 0;
};

DatagramLoop::DatagramLoop(int epoll, ProbePacer& pacer, HandOver hand_over)
    : epoll_(epoll), pacer_(pacer), hand_over_(std::move(hand_over)) {}

DatagramLoop::~DatagramLoop() {
  for (auto& entry : runs_) Unwatch(*entry.second);
}

void DatagramLoop::Add(DatagramRunRequest request) {
  const uint64_t serial = next_run_++;
  runs_[serial] = std::make_unique<LiveRun>(request, serial);
  ready_.push_back(serial);
}

DatagramLoop::LiveRun* DatagramLoop::Find(uint64_t serial) {
  auto found = runs_.find(serial);
  return found == runs_.end() ? nullptr : found->second.get();
}

void DatagramLoop::Readable(uint64_t serial) {
  if (LiveRun* run = Find(serial)) Drain(*run);
}

void DatagramLoop::Turn() {
  Expire(probe_clock::Mono::now());
  SendReady();
  SendPaced();
}

int DatagramLoop::WaitMilliseconds() const {
  if (!ready_.empty() || (!paced_.empty() && !paced_slot_)) return 0;
  if (timers_.empty()) return -1;
  const auto until = timers_.top().deadline - probe_clock::Mono::now();
  if (until <= std::chrono::nanoseconds::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until).count();
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

void DatagramLoop::SendReady() {
  const bool pacing = pacer_.rate() != 0;
  for (int sent = 0; sent < kSendsPerTurn && !ready_.empty(); ++sent) {
    const uint64_t serial = ready_.front();
    ready_.pop_front();
    LiveRun* run = Find(serial);
    if (run == nullptr) continue;
    // A run that is over finishes at once; only a probe waits for a slot.
    if (pacing && run->run.NextTtl()) {
      paced_.push_back(serial);
      continue;
    }
    SendNext(*run);
  }
}

void DatagramLoop::SendPaced() {
  while (!paced_.empty()) {
    if (!paced_slot_) {
      paced_slot_ = pacer_.Claim();
      // The rate was lifted meanwhile: the queue goes out unpaced.
      if (!paced_slot_) paced_slot_ = MonoTime::min();
    }
    if (*paced_slot_ > probe_clock::Mono::now()) return;
    const uint64_t serial = paced_.front();
    paced_.pop_front();
    paced_slot_.reset();
    if (LiveRun* run = Find(serial)) SendNext(*run);
  }
}

void DatagramLoop::SendNext(LiveRun& run) {
  while (std::optional<int64_t> ttl = run.run.NextTtl()) {
    Status sent = SendProbe(run, *ttl);
    if (sent.ok()) return;
    run.run.Record(IcmpResult::Failed(sent.error()));
  }
  Finish(run);
}

Status DatagramLoop::OpenRunSocket(LiveRun& run) {
  if (run.socket) return Status::Ok();
  Result<DatagramSocket> opened =
      run.run.protocol() == ProbeProtocol::kIcmp
          ? DatagramSocket::OpenEcho(run.version, run.source)
          : DatagramSocket::OpenUdp(run.source, run.source_port, *run.destination, run.port);
  if (!opened.ok()) return opened.error();
  run.socket.emplace(std::move(opened.value()));
  if (run.run.protocol() == ProbeProtocol::kUdp) {
    run.flow.protocol = ProbeProtocol::kUdp;
    run.flow.version = run.version;
    run.flow.source = run.socket->LocalAddress().value_or(IpAddress{});
    run.flow.destination = *run.destination;
    run.flow.source_port = run.socket->LocalPort();
    run.flow.destination_port = run.port;
  }
  Watch(run, EPOLLIN);
  return Status::Ok();
}

Status DatagramLoop::SendProbe(LiveRun& run, int64_t ttl) {
  if (!run.destination) return Error("ip: " + run.run.destination() + " is invalid");
  // Each probe carries a sequence of its own (MtrRun::sequence), so an
  // answer only ever counts for the probe that caused it.
  run.sequence = run.run.sequence();
  Result<probe_clock::Instant> sent = Error("");
  switch (run.run.protocol()) {
    case ProbeProtocol::kIcmp: {
      if (Status opened = OpenRunSocket(run); !opened.ok()) return opened;
      if (Status set = run.socket->SetHopLimit(ttl); !set.ok()) return set;
      const uint16_t identifier = run.socket->echo_identifier();
      run.payload = MakeProbePayload(run.version, identifier, run.sequence, run.flow_checksum);
      const std::vector<uint8_t> request = EncodeEchoRequest(run.version, identifier, run.sequence, run.payload);
      sent = run.socket->Send(request, *run.destination);
      break;
    }
    case ProbeProtocol::kUdp: {
      if (Status opened = OpenRunSocket(run); !opened.ok()) return opened;
      if (Status set = run.socket->SetHopLimit(ttl); !set.ok()) return set;
      // Read back from a router's error: the only mark a datagram of the
      // kernel's making can carry.
      const uint8_t payload[2] = {static_cast<uint8_t>(run.sequence >> 8), static_cast<uint8_t>(run.sequence)};
      sent = run.socket->Send(payload, *run.destination);
      break;
    }
    case ProbeProtocol::kTcp: {
      Result<DatagramSocket> opened =
          DatagramSocket::OpenTcp(run.source, run.source_port, *run.destination, ttl,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(run.run.timeout()));
      if (!opened.ok()) return opened.error();
      run.socket.emplace(std::move(opened.value()));
      sent = run.socket->StartConnect(*run.destination, run.port);
      if (!sent.ok()) {
        run.socket.reset();
        return sent.error();
      }
      Watch(run, EPOLLIN | EPOLLOUT);
      break;
    }
  }
  if (!sent.ok()) return sent.error();
  run.sent = sent.value();
  run.deadline = probe_clock::Later(run.sent.mono, run.run.timeout());
  run.probe = next_probe_++;
  run.in_flight = true;
  run.entry = run.run.protocol() == ProbeProtocol::kUdp ? unmarked_.Sent(run.flow, run.sent.mono, run.deadline) : 0;
  timers_.push(Timer{run.deadline, run.serial, run.probe});
  return Status::Ok();
}

void DatagramLoop::Watch(LiveRun& run, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = run.serial;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, run.socket->fd(), &event) == 0) run.watched = true;
}

void DatagramLoop::Unwatch(LiveRun& run) {
  if (!run.watched || !run.socket) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, run.socket->fd(), nullptr);
  run.watched = false;
}

void DatagramLoop::Drain(LiveRun& run) {
  if (!run.socket) return;
  const ProbeProtocol protocol = run.run.protocol();
  while (std::optional<DatagramSocket::ErrorRead> queued = run.socket->ReadError()) {
    if (!run.in_flight) continue;
    const ProbeVerdict verdict =
        JudgeQueuedError(protocol, *run.destination, run.port, run.sequence, queued->error, queued->quoted);
    if (verdict == ProbeVerdict::kNone) continue;
    Answered(run, verdict, *queued->error.offender, queued->error.stamp, queued->read, false);
    if (!run.socket) return;  // a tcp probe's, closed with it
  }
  if (protocol == ProbeProtocol::kTcp) {
    if (!run.in_flight) return;
    std::optional<std::chrono::microseconds> round_trip;
    switch (run.socket->ConnectState(round_trip)) {
      case DatagramSocket::Connect::kPending:
        return;
      case DatagramSocket::Connect::kConnected: {
        // The kernel's measure of the handshake, as a stamp of the
        // SYN-ACK's arrival.
        std::optional<probe_clock::RealTime> stamp;
        if (round_trip) stamp = run.sent.real + *round_trip;
        Answered(run, ProbeVerdict::kReached, *run.destination, stamp, probe_clock::Now(), false);
        return;
      }
      case DatagramSocket::Connect::kRefused:
        // A reset carries no stamp: it arrived when the loop heard of it.
        Answered(run, ProbeVerdict::kReached, *run.destination, std::nullopt, probe_clock::Now(), false);
        return;
      case DatagramSocket::Connect::kFailed:
        // Over without an answer that counts: nothing more comes, and the
        // timer ends the probe.
        Unwatch(run);
        return;
    }
    return;
  }
  while (std::optional<DatagramSocket::Received> received = run.socket->ReadData(buffer_)) {
    if (!run.in_flight) continue;
    const std::span<const uint8_t> message(buffer_.data(), received->length);
    if (protocol == ProbeProtocol::kIcmp) {
      const ProbeMark mark{run.socket->echo_identifier(), run.sequence, run.payload, *run.destination};
      if (!AnswersProbe(run.version, message, received->sender, mark)) continue;
      const ProbeVerdict verdict =
          SameAddress(run.version, received->sender, *run.destination) ? ProbeVerdict::kReached : ProbeVerdict::kHop;
      Answered(run, verdict, received->sender, received->stamp, received->read, false);
    } else {
      // Connected: only the destination's service reaches the socket.
      Answered(run, ProbeVerdict::kReached, received->sender, received->stamp, received->read, true);
    }
  }
}

void DatagramLoop::Answered(LiveRun& run, ProbeVerdict verdict, const IpAddress& responder,
                            std::optional<probe_clock::RealTime> stamp, const probe_clock::Instant& read,
                            bool unmarked) {
  const probe_clock::Arrival arrival = probe_clock::Judge(run.sent, stamp, read, run.deadline);
  // On its way before the request was: no answer, and the probe waits on.
  if (arrival.before_departure) return;
  if (arrival.before_deadline && run.entry != 0) {
    // A service's datagram that is not this probe's counts for nothing.
    if (unmarked && !unmarked_.Take(run.entry, run.sent.mono + arrival.round_trip)) return;
    if (!unmarked) unmarked_.Quoted(run.entry);
  }
  EndProbe(run);
  if (!arrival.before_deadline) {
    run.run.Record(IcmpResult::Unanswered(run.Timeout()));
  } else {
    IcmpResult answer;
    answer.success = true;
    answer.sent = true;
    answer.address = FormatIpAddress(responder);
    answer.elapsed = arrival.round_trip;
    answer.refused = verdict == ProbeVerdict::kRefused;
    answer.unmarked = unmarked;
    run.run.Record(answer);
  }
  Resume(run);
}

void DatagramLoop::EndProbe(LiveRun& run) {
  run.in_flight = false;
  if (run.run.protocol() != ProbeProtocol::kTcp) return;
  Unwatch(run);
  run.socket.reset();
}

void DatagramLoop::Expire(MonoTime now) {
  while (!timers_.empty() && timers_.top().deadline <= now) {
    const Timer timer = timers_.top();
    timers_.pop();
    LiveRun* run = Find(timer.run);
    if (run == nullptr || run->probe != timer.probe) continue;
    if (run->holding) {
      run->holding = false;
      ready_.push_back(run->serial);
      continue;
    }
    if (!run->in_flight) continue;
    // An answer that reached the host by the deadline counts, read or not.
    Drain(*run);
    if (!run->in_flight || run->probe != timer.probe) continue;
    EndProbe(*run);
    run->run.Record(IcmpResult::Unanswered(run->Timeout()));
    Resume(*run);
  }
}

void DatagramLoop::Resume(LiveRun& run) {
  const std::optional<std::chrono::nanoseconds> quiet = run.run.QuietAfterDeadline();
  if (quiet && run.run.NextTtl()) {
    const MonoTime until = probe_clock::Later(run.deadline, *quiet);
    if (until > probe_clock::Mono::now()) {
      run.holding = true;
      run.probe = next_probe_++;
      timers_.push(Timer{until, run.serial, run.probe});
      return;
    }
  }
  ready_.push_back(run.serial);
}

void DatagramLoop::Finish(LiveRun& run) {
  Unwatch(run);
  std::unique_ptr<LiveRun> owned = std::move(runs_[run.serial]);
  runs_.erase(run.serial);
  MtrResult report = owned->run.Finish();
  hand_over_(std::move(owned->done), std::move(report));
}
