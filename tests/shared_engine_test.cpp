// labels: unit
// The shared engine's loop turned by hand: a clock moved by the test and
// sockets whose traffic the test scripts, so that the order of sends,
// answers, kernel stamps and deadlines is exactly the one each case needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "packet/ip_address.h"
#include "packet/probe_core.h"
#include "probing/probe_pacer.h"
#include "probing/task_id.h"
#include "shared_engine/shared_engine_io.h"
#include "shared_engine/shared_engine_loop.h"
#include "support/packet_bytes.h"
#include "support/transport_bytes.h"

namespace {

using namespace std::chrono_literals;
using probe_clock::Instant;
using probe_clock::MonoTime;
using probe_clock::RealTime;

constexpr const char* kDestination = "2001:db8:9::9";
constexpr const char* kRouterA = "2001:db8:1::1";
constexpr const char* kRouterB = "2001:db8:2::1";
// Where the routing table sends probes from.
constexpr const char* kLocal = "2001:db8::10";

IpAddress Address(const std::string& text) { return ParseIpAddress(text).value(); }

class ManualClock final : public EngineClock {
 public:
  MonoTime Mono() override { return now_.mono; }
  Instant Now() override { return now_; }
  void Advance(std::chrono::nanoseconds by) {
    now_.mono += by;
    now_.real += by;
  }
  // The instant `offset` after the clock's start.
  Instant At(std::chrono::nanoseconds offset) const { return Instant{kStart.mono + offset, kStart.real + offset}; }
  std::chrono::nanoseconds Elapsed() const { return now_.mono - kStart.mono; }

 private:
  static constexpr Instant kStart{MonoTime(1000s), RealTime(1'800'000'000s)};
  Instant now_ = kStart;
};

// A message the kernel queued on a socket: who sent it, when the kernel
// stamped it (nullopt: no stamp) and when the loop reads it.
struct Inbound {
  Bytes message;
  std::string sender;
  std::optional<RealTime> stamp;
};

struct SentProbe {
  Bytes bytes;
  int64_t hop_limit;
  std::chrono::nanoseconds at;  // after the clock's start
};

// What the test sees of one socket the loop opened, and how it steers it.
struct SocketState {
  ReceivedOn kind = ReceivedOn::kIcmp;
  uint64_t serial = 0;
  bool watching_writable = false;
  bool passes_unreachable = false;
  int room = 1000;  // sends that still fit into the send buffer
  std::optional<Error> read_error;
  std::optional<Error> send_error;
  std::deque<Inbound> inbox;
  std::vector<SentProbe> sent;
  // The size of every batch the loop handed over, and of every read.
  std::vector<size_t> batches;
  std::vector<size_t> reads;
  // Messages tried so far; the attempt with this number fails once.
  size_t attempts = 0;
  std::map<size_t, Error> fail_once;
  // The transmit stamps (after the clock's start) the next messages sent
  // get back, in order; nullopt: that one gets none.
  std::deque<std::optional<std::chrono::nanoseconds>> transmit_stamps;
  // How long each message takes to leave: the clock moves on meanwhile.
  std::chrono::nanoseconds send_takes{0};
};

class ScriptedSocket final : public EngineSocket {
 public:
  ScriptedSocket(ManualClock& clock, std::shared_ptr<SocketState> state) : clock_(clock), state_(std::move(state)) {}

  // As the kernel's sendmmsg: in order, each message its own hop limit,
  // until one fails or finds no room.
  void TrySendBatch(std::span<const OutgoingProbe> probes, BatchSent& sent) override {
    sent.departed.clear();
    sent.failed.reset();
    state_->batches.push_back(probes.size());
    const Instant before_send = clock_.Now();
    for (const OutgoingProbe& probe : probes) {
      const size_t attempt = state_->attempts++;
      if (auto once = state_->fail_once.find(attempt); once != state_->fail_once.end()) {
        sent.failed = once->second;
        return;
      }
      if (state_->send_error) {
        sent.failed = *state_->send_error;
        return;
      }
      if (state_->room == 0) return;
      --state_->room;
      state_->sent.push_back(
          SentProbe{Bytes(probe.message.begin(), probe.message.end()), probe.hop_limit, clock_.Elapsed()});
      clock_.Advance(state_->send_takes);
      Departed departed{before_send, std::nullopt};
      if (!state_->transmit_stamps.empty()) {
        if (state_->transmit_stamps.front()) departed.stamp = clock_.At(*state_->transmit_stamps.front()).real;
        state_->transmit_stamps.pop_front();
      }
      sent.departed.push_back(departed);
    }
  }
  void PassUnreachable() override { state_->passes_unreachable = true; }
  // As recvmmsg: what is queued, up to the room given.
  Result<size_t> ReceiveBatch(std::span<uint8_t> buffers, size_t slot, std::span<ProbeSocket::Received> into) override {
    if (state_->read_error) return *state_->read_error;
    size_t count = 0;
    while (count < into.size() && !state_->inbox.empty()) {
      Inbound inbound = std::move(state_->inbox.front());
      state_->inbox.pop_front();
      ProbeSocket::Received& received = into[count];
      received = ProbeSocket::Received{};
      received.length = std::min(slot, inbound.message.size());
      std::copy_n(inbound.message.begin(), received.length, buffers.begin() + static_cast<ptrdiff_t>(count * slot));
      auto* sender = reinterpret_cast<sockaddr_in6*>(&received.sender);
      sender->sin6_family = AF_INET6;
      sender->sin6_addr = Address(inbound.sender).v6;
      received.sender_length = sizeof(sockaddr_in6);
      received.stamp = inbound.stamp;
      received.read = clock_.Now();
      ++count;
    }
    state_->reads.push_back(count);
    return count;
  }

 private:
  ManualClock& clock_;
  std::shared_ptr<SocketState> state_;
};

class ScriptedSockets final : public EngineSockets {
 public:
  explicit ScriptedSockets(ManualClock& clock) : clock_(clock) {}

  Result<std::unique_ptr<EngineSocket>> Open(IcmpVersion, const std::string&, ReceivedOn kind) override {
    if (open_error) return *open_error;
    auto state = std::make_shared<SocketState>();
    state->kind = kind;
    state->room = room;
    opened.push_back(state);
    return std::unique_ptr<EngineSocket>(std::make_unique<ScriptedSocket>(clock_, state));
  }
  Result<IpAddress> SourceFor(const IpAddress&, uint16_t) override {
    ++route_lookups;
    if (route_error) return *route_error;
    return Address(kLocal);
  }
  Status Watch(uint64_t serial, EngineSocket&) override {
    opened.back()->serial = serial;
    return Status::Ok();
  }
  bool WatchWritable(uint64_t serial, EngineSocket&, bool on) override {
    ByOpenSerial(serial).watching_writable = on;
    return true;
  }
  void Forget(EngineSocket&) override { ++forgets; }

  SocketState& ByOpenSerial(uint64_t serial) {
    for (auto& state : opened) {
      if (state->serial == serial) return *state;
    }
    ADD_FAILURE() << "no socket " << serial;
    return *opened.front();
  }

  std::vector<std::shared_ptr<SocketState>> opened;
  int room = 1000;  // of the send buffer of every socket opened from now on
  int forgets = 0;
  std::optional<Error> route_error;
  int route_lookups = 0;
  std::optional<Error> open_error;

 private:
  ManualClock& clock_;
};

MtrOptions Options(int64_t max_hops, int64_t timeout_ms, int64_t rounds = 1) {
  MtrOptions options;
  options.SetMaxHops(max_hops);
  options.SetTimeoutMs(timeout_ms);
  options.SetSntSize(rounds);
  return options;
}

uint16_t IdentifierOf(const Bytes& request) { return static_cast<uint16_t>(request[4] << 8 | request[5]); }

Bytes EchoReply(const Bytes& request) {
  Bytes reply = request;
  reply[0] = icmp_type::kEchoReply6;
  return reply;
}

// The datagram of `request` (of IP protocol `protocol`) from `source` to
// kDestination, as a router quotes it.
Bytes QuoteOf(const Bytes& request, uint8_t protocol = IPPROTO_ICMPV6, const char* source = kLocal) {
  return Concat({Ipv6Header(protocol, Address(source), Address(kDestination)), request});
}

// A router's time-exceeded message quoting an echo request.
Bytes EchoTimeExceeded(const Bytes& request) { return TimeExceeded(true, QuoteOf(request)); }

uint16_t Be16At(const Bytes& bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

// The destination's answer to a SYN: ports swapped, ack = its sequence + 1.
Bytes TcpAnswerTo(const Bytes& syn, uint8_t flags) {
  const uint32_t sequence = static_cast<uint32_t>(Be16At(syn, 4)) << 16 | Be16At(syn, 6);
  return TcpAnswerSegment(Be16At(syn, 2), Be16At(syn, 0), sequence, 0x01020304, flags);
}

// A datagram of the destination back to a UDP probe's port.
Bytes UdpAnswerTo(const Bytes& probe) { return UdpAnswerDatagram(Be16At(probe, 2), Be16At(probe, 0)); }

MtrOptions TransportOptions(ProbeProtocol protocol, int64_t max_hops, int64_t timeout_ms, int64_t rounds = 1) {
  MtrOptions options = Options(max_hops, timeout_ms, rounds);
  options.SetProtocol(protocol);
  return options;
}

// A loop over a manual clock and scripted sockets, with the reports of its
// runs by name.
class Harness {
 public:
  // Runs start with the name they are reported under.
  void Start(const std::string& name, MtrOptions options, const std::string& source = "") {
    loop_.Add(RunRequest{source, kDestination, options, [this, name](MtrResult report) {
                           finished_.push_back(name);
                           reports_[name] = std::move(report);
                         }});
  }
  void Turn(std::vector<uint64_t> writable = {}) { loop_.Turn(writable); }
  void TurnAt(std::chrono::nanoseconds offset, std::vector<uint64_t> writable = {}) {
    clock_.Advance(offset - clock_.Elapsed());
    Turn(std::move(writable));
  }

  SocketState& Socket(size_t index = 0) { return *sockets_.opened.at(index); }
  // The socket of `kind` opened `nth` (from 0).
  SocketState& SocketOf(ReceivedOn kind, int nth = 0) {
    for (auto& state : sockets_.opened) {
      if (state->kind == kind && nth-- == 0) return *state;
    }
    throw std::runtime_error("no such socket");
  }
  // An answer queued on the socket, stamped `stamp` after the clock's start.
  void Queue(SocketState& socket, Bytes message, const std::string& sender,
             std::optional<std::chrono::nanoseconds> stamp) {
    std::optional<RealTime> real;
    if (stamp) real = clock_.At(*stamp).real;
    socket.inbox.push_back(Inbound{std::move(message), sender, real});
  }
  const IcmpHop& Hop(const std::string& run, size_t ttl) { return reports_.at(run).Hops.at(ttl - 1); }

  ManualClock clock_;
  ScriptedSockets sockets_{clock_};
  ProbePacer pacer_{[this] { return clock_.Mono(); }};
  TaskIdPool identifiers_{65536, 4000};
  std::vector<std::string> finished_;
  std::map<std::string, MtrResult> reports_;
  SharedEngineLoop loop_{clock_, sockets_, pacer_, identifiers_,
                         [](SharedRunDone done, MtrResult report) { done(std::move(report)); }};
};

class SharedEngineTest : public ::testing::Test, public Harness {};

// One probe (TTL 1 reaches the destination) and the messages its socket
// queues: the probe counts the first answer the kernel stamped after its
// departure, and by its stamp, however late the loop reads it.
TEST_F(SharedEngineTest, AnswerCountsByItsKernelStamp) {
  struct Delivery {
    std::optional<std::chrono::milliseconds> stamp;
  };
  struct Case {
    const char* name;
    std::vector<Delivery> deliveries;  // all queued 1200 ms after the send
    bool answered;
    std::chrono::milliseconds round_trip;
  };
  const std::vector<Case> cases = {
      {"stamped before the deadline, read after it", {{900ms}}, true, 900ms},
      {"stamped on the deadline", {{1000ms}}, true, 1000ms},
      {"stamped after the deadline", {{1001ms}}, false, 0ms},
      {"no stamp, read after the deadline", {{std::nullopt}}, false, 0ms},
      {"stamped before the departure, then a real answer", {{-1ms}, {400ms}}, true, 400ms},
      {"only stamped before the departure", {{-1ms}}, false, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    ScriptedSockets sockets(clock);
    TaskIdPool identifiers(65536, 10);
    std::optional<MtrResult> report;
    SharedEngineLoop loop(clock, sockets, pacer_, identifiers,
                          [&](SharedRunDone, MtrResult finished) { report = std::move(finished); });
    loop.Add(RunRequest{"", kDestination, Options(2, 1000), {}});
    loop.Turn({});
    SocketState& socket = *sockets.opened.at(0);
    ASSERT_EQ(socket.sent.size(), 1u);
    for (const Delivery& delivery : c.deliveries) {
      std::optional<RealTime> stamp;
      if (delivery.stamp) stamp = clock.At(*delivery.stamp).real;
      socket.inbox.push_back(Inbound{EchoReply(socket.sent[0].bytes), kDestination, stamp});
    }
    clock.Advance(1200ms);
    loop.Turn({});
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->Hops.size(), 1u);
    EXPECT_EQ(report->Hops[0].Success, c.answered);
    EXPECT_EQ(report->ProbesAnswered, c.answered ? 1 : 0);
    if (c.answered) {
      EXPECT_EQ(report->Hops[0].Address, kDestination);
      EXPECT_EQ(report->Hops[0].LastTime, std::chrono::nanoseconds(c.round_trip).count());
    }
  }
}

// Without a kernel stamp the answer is timed by when the loop read it.
TEST_F(SharedEngineTest, UnstampedAnswerIsTimedByItsRead) {
  Start("run", Options(2, 1000));
  Turn();
  Queue(Socket(), EchoReply(Socket().sent.at(0).bytes), kDestination, std::nullopt);
  TurnAt(300ms);
  ASSERT_EQ(finished_, std::vector<std::string>{"run"});
  EXPECT_TRUE(Hop("run", 1).Success);
  EXPECT_EQ(Hop("run", 1).LastTime, std::chrono::nanoseconds(300ms).count());
}

// TTL 1's answer comes after its deadline, while TTL 2's probe waits: the
// run's next probe must not take it for its own.
TEST_F(SharedEngineTest, LateAnswerOfEarlierProbeIsNotTakenByTheNext) {
  Start("run", Options(3, 1000));
  Turn();
  ASSERT_EQ(Socket().sent.size(), 1u);
  const Bytes first = Socket().sent[0].bytes;
  TurnAt(1000ms);  // TTL 1 expires, TTL 2 goes out
  ASSERT_EQ(Socket().sent.size(), 2u);
  EXPECT_EQ(Socket().sent[1].hop_limit, 2);
  EXPECT_EQ(IdentifierOf(Socket().sent[1].bytes), IdentifierOf(first));
  Queue(Socket(), EchoTimeExceeded(first), kRouterA, 1010ms);
  Queue(Socket(), EchoReply(first), kDestination, 1020ms);
  Queue(Socket(), EchoReply(Socket().sent[1].bytes), kDestination, 1300ms);
  TurnAt(1400ms);
  ASSERT_EQ(finished_, std::vector<std::string>{"run"});
  EXPECT_FALSE(Hop("run", 1).Success);
  EXPECT_EQ(Hop("run", 2).Address, kDestination);
  EXPECT_EQ(Hop("run", 2).LastTime, std::chrono::nanoseconds(300ms).count());
}

// A read that fails ends the wait of every probe on that socket at once
// (no deadline passes), and their next probes go out on a socket opened
// anew.
TEST_F(SharedEngineTest, FailedReadFailsItsWaitersAndTheSocketIsReopened) {
  Start("one", Options(3, 1000));
  Start("two", Options(3, 1000));
  Turn();
  ASSERT_EQ(sockets_.opened.size(), 1u);
  ASSERT_EQ(Socket(0).sent.size(), 2u);
  Socket(0).read_error = Error("recvmsg: network is down");
  TurnAt(10ms);
  EXPECT_EQ(sockets_.forgets, 1);
  ASSERT_EQ(sockets_.opened.size(), 2u);
  ASSERT_EQ(Socket(1).sent.size(), 2u);
  for (const SentProbe& probe : Socket(1).sent) {
    EXPECT_EQ(probe.hop_limit, 2);
    EXPECT_EQ(probe.at, 10ms);
  }
  for (const SentProbe& probe : Socket(1).sent) Queue(Socket(1), EchoReply(probe.bytes), kDestination, 50ms);
  TurnAt(60ms);
  ASSERT_EQ(finished_.size(), 2u);
  for (const char* run : {"one", "two"}) {
    EXPECT_FALSE(Hop(run, 1).Success) << run;
    EXPECT_EQ(Hop(run, 2).Address, kDestination) << run;
    EXPECT_EQ(Hop(run, 2).LastTime, std::chrono::nanoseconds(40ms).count()) << run;
    // The failed read lost a probe that had left.
    EXPECT_EQ(reports_.at(run).ProbesSent, 2) << run;
  }
}

// Probes that find the send buffer full wait in the order they came, new
// ones queue behind them even when there is room again, and they go out in
// that order once the driver reports the socket writable.
TEST_F(SharedEngineTest, ParkedProbesGoOutInOrderWhenWritable) {
  sockets_.room = 1;
  Start("a", Options(2, 1000));
  Start("b", Options(2, 1000));
  Start("c", Options(2, 1000));
  Turn();
  ASSERT_EQ(Socket().sent.size(), 1u);
  EXPECT_TRUE(Socket().watching_writable);
  Start("d", Options(2, 1000));
  Socket().room = 10;
  TurnAt(5ms);  // room, but no word from the driver yet
  EXPECT_EQ(Socket().sent.size(), 1u);
  TurnAt(20ms, {Socket().serial});
  ASSERT_EQ(Socket().sent.size(), 4u);
  EXPECT_FALSE(Socket().watching_writable);
  std::vector<uint16_t> order;
  for (const SentProbe& probe : Socket().sent) order.push_back(IdentifierOf(probe.bytes));
  EXPECT_EQ(order, (std::vector<uint16_t>{4000, 4001, 4002, 4003}));
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(Socket().sent[i].at, 20ms);
  // Their deadlines count from when they were parked, their round trips
  // from when they left.
  for (const SentProbe& probe : Socket().sent) Queue(Socket(), EchoReply(probe.bytes), kDestination, 999ms);
  TurnAt(1010ms);
  EXPECT_EQ(finished_.size(), 4u);
  EXPECT_TRUE(Hop("a", 1).Success);
  EXPECT_TRUE(Hop("c", 1).Success);
  EXPECT_EQ(Hop("c", 1).LastTime, std::chrono::nanoseconds(979ms).count());
  EXPECT_TRUE(Hop("d", 1).Success);
}

// A parked probe whose deadline passes before the buffer has room is lost
// without ever reaching the wire; the run goes on with its next probe.
TEST_F(SharedEngineTest, ParkedProbeFailsWhenItsDeadlinePassesFirst) {
  sockets_.room = 1;
  Start("a", Options(3, 1000));
  Start("b", Options(3, 1000));
  Turn();
  ASSERT_EQ(Socket().sent.size(), 1u);
  Socket().room = 10;
  TurnAt(1000ms, {Socket().serial});
  // Both TTL 1 probes expired; b's never left. Both TTL 2 probes are out.
  ASSERT_EQ(Socket().sent.size(), 3u);
  EXPECT_EQ(Socket().sent[1].hop_limit, 2);
  EXPECT_EQ(Socket().sent[2].hop_limit, 2);
  EXPECT_FALSE(Socket().watching_writable);
  for (size_t i = 1; i < 3; ++i) Queue(Socket(), EchoReply(Socket().sent[i].bytes), kDestination, 1100ms);
  TurnAt(1100ms);
  ASSERT_EQ(finished_.size(), 2u);
  for (const char* run : {"a", "b"}) {
    EXPECT_FALSE(Hop(run, 1).Success) << run;
    EXPECT_EQ(Hop(run, 1).Snt, 1) << run;
    EXPECT_TRUE(Hop(run, 2).Success) << run;
  }
  // a's first probe left and was lost; b's never left.
  EXPECT_EQ(reports_.at("a").ProbesSent, 2);
  EXPECT_EQ(reports_.at("b").ProbesSent, 1);
}

// A source address that went away fails the sends from it with the error
// of binding to it, at once; its sockets are closed, and those opened when
// it is back read no answer to a probe sent before.
TEST_F(SharedEngineTest, SourceThatWentAwayClosesItsSockets) {
  constexpr const char* kSource = "2001:db8::20";
  Start("waits", Options(2, 1000), kSource);
  Turn();
  ASSERT_EQ(Socket(0).sent.size(), 1u);
  const Bytes waiting = Socket(0).sent[0].bytes;
  Socket(0).send_error = Error("write ip6 2001:db8::20->2001:db8:9::9: network is unreachable");
  sockets_.open_error = Error("bind: cannot assign requested address");
  Start("fails", Options(3, 1000), kSource);
  TurnAt(10ms);
  // Both its probes failed without a wait, and neither left.
  ASSERT_EQ(finished_, std::vector<std::string>{"fails"});
  EXPECT_EQ(reports_.at("fails").ProbesSent, 0);
  EXPECT_EQ(reports_.at("fails").Hops.size(), 2u);
  EXPECT_EQ(sockets_.forgets, 1);
  sockets_.open_error.reset();
  Start("later", Options(3, 1000), kSource);
  TurnAt(20ms);
  ASSERT_EQ(sockets_.opened.size(), 2u);
  Queue(Socket(1), EchoReply(waiting), kDestination, 30ms);
  TurnAt(40ms);
  EXPECT_EQ(finished_.size(), 1u);
  TurnAt(1000ms);
  ASSERT_EQ(reports_.count("waits"), 1u);
  EXPECT_FALSE(Hop("waits", 1).Success);
}

// An echo reply for no probe of the test: another identifier.
Bytes ReplyToNoProbe(const Bytes& request) {
  Bytes reply = EchoReply(request);
  reply[4] ^= 0xff;
  return reply;
}

// More messages queued on a socket than a turn reads from it: the turn
// judges no probe lost whose answer may still be queued behind them, as
// everything there arrived no earlier than the last message read. An answer
// stamped in time counts, however many came before it; a flood stamped
// after the deadline still lets the probe expire in the turn that read it.
TEST(SharedEngineReads, CutShortByAFloodJudgeNoAnswerStillQueued) {
  constexpr int kQueuedBefore = 300;  // more than a turn reads from one socket
  struct Case {
    const char* name;
    std::chrono::milliseconds flood_stamp;
    std::optional<std::chrono::milliseconds> answer_stamp;  // behind the flood
    bool over_after_one_turn;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"answer in time behind a flood stamped before the deadline", 500ms, 900ms, false, true},
      {"answer on the deadline behind a flood stamped on it", 1000ms, 1000ms, false, true},
      {"answer late behind a flood stamped before the deadline", 500ms, 1100ms, false, false},
      {"flood stamped after the deadline, no answer", 1100ms, std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Start("run", Options(2, 1000));
    h.Turn();
    ASSERT_EQ(h.Socket().sent.size(), 1u);
    const Bytes request = h.Socket().sent[0].bytes;
    for (int i = 0; i < kQueuedBefore; ++i) h.Queue(h.Socket(), ReplyToNoProbe(request), kDestination, c.flood_stamp);
    if (c.answer_stamp) h.Queue(h.Socket(), EchoReply(request), kDestination, *c.answer_stamp);
    h.TurnAt(1200ms);
    EXPECT_EQ(h.finished_.size(), c.over_after_one_turn ? 1u : 0u);
    h.TurnAt(1200ms);
    ASSERT_EQ(h.finished_, std::vector<std::string>{"run"});
    EXPECT_TRUE(h.Socket().inbox.empty());
    EXPECT_EQ(h.Hop("run", 1).Success, c.answered);
    if (c.answered) {
      EXPECT_EQ(h.Hop("run", 1).LastTime, std::chrono::nanoseconds(*c.answer_stamp).count());
    }
  }
}

// While answers wait to be read, a parked probe whose deadline passed is
// not expired yet, but it is not sent late either when its socket has room.
TEST_F(SharedEngineTest, ParkedProbePastItsDeadlineIsNotSentWhileAnswersWaitToBeRead) {
  sockets_.room = 1;
  Start("a", Options(3, 1000));
  Start("b", Options(3, 1000));
  Turn();
  ASSERT_EQ(Socket().sent.size(), 1u);
  for (int i = 0; i < 300; ++i) Queue(Socket(), ReplyToNoProbe(Socket().sent[0].bytes), kDestination, 500ms);
  Socket().room = 10;
  TurnAt(1000ms, {Socket().serial});
  for (const SentProbe& probe : Socket().sent) {
    EXPECT_FALSE(IdentifierOf(probe.bytes) == 4001 && probe.hop_limit == 1) << "b's TTL 1 sent after its deadline";
  }
  TurnAt(1000ms);
  TurnAt(2100ms);
  ASSERT_EQ(finished_.size(), 2u);
  EXPECT_FALSE(Hop("b", 1).Success);
  EXPECT_EQ(reports_.at("b").Hops.size(), 2u);
  EXPECT_EQ(reports_.at("b").ProbesSent, 1);
}

// Two runs with different timeouts: each probe expires on its own timer,
// answers go to their own run, and the reports come out in the order the
// runs end.
TEST_F(SharedEngineTest, InterleavedTimersOfTwoRuns) {
  Start("slow", Options(3, 1000));
  Start("fast", Options(3, 300));
  Turn();
  ASSERT_EQ(Socket().sent.size(), 2u);
  const Bytes slow_first = Socket().sent[0].bytes;
  EXPECT_EQ(loop_.WaitMilliseconds(), 300);
  TurnAt(300ms);  // fast's TTL 1 expires
  ASSERT_EQ(Socket().sent.size(), 3u);
  const Bytes fast_second = Socket().sent[2].bytes;
  EXPECT_EQ(IdentifierOf(fast_second), 4001);
  Queue(Socket(), EchoTimeExceeded(slow_first), kRouterA, 450ms);
  Queue(Socket(), EchoReply(fast_second), kDestination, 520ms);
  TurnAt(550ms);
  ASSERT_EQ(finished_, std::vector<std::string>{"fast"});
  ASSERT_EQ(Socket().sent.size(), 4u);  // slow's TTL 2
  EXPECT_EQ(Socket().sent[3].at, 550ms);
  EXPECT_EQ(loop_.WaitMilliseconds(), 1000) << "the deadlines of answered probes wake nobody";
  TurnAt(1549ms);
  EXPECT_EQ(finished_.size(), 1u);
  TurnAt(1550ms);
  ASSERT_EQ(finished_, (std::vector<std::string>{"fast", "slow"}));
  EXPECT_EQ(Hop("slow", 1).Address, kRouterA);
  EXPECT_EQ(Hop("slow", 1).LastTime, std::chrono::nanoseconds(450ms).count());
  EXPECT_FALSE(Hop("slow", 2).Success);
  EXPECT_FALSE(Hop("fast", 1).Success);
  EXPECT_EQ(Hop("fast", 2).LastTime, std::chrono::nanoseconds(220ms).count());
}

// With one identifier, the second run waits for the first to finish and
// then takes its identifier: the finished run's timer, still set, must not
// expire the new run's probe.
TEST_F(SharedEngineTest, TimerOfAFinishedRunSparesTheNextHolderOfItsIdentifier) {
  TaskIdPool one(1);
  SharedEngineLoop loop(clock_, sockets_, pacer_, one,
                        [this](SharedRunDone done, MtrResult report) { done(std::move(report)); });
  for (const char* name : {"first", "second"}) {
    loop.Add(RunRequest{"", kDestination, Options(2, 1000), [this, name](MtrResult report) {
                          finished_.push_back(name);
                          reports_[name] = std::move(report);
                        }});
  }
  loop.Turn({});
  ASSERT_EQ(Socket().sent.size(), 1u);
  EXPECT_EQ(loop.WaitMilliseconds(), 10);  // a run waits for an identifier
  Queue(Socket(), EchoReply(Socket().sent[0].bytes), kDestination, 100ms);
  clock_.Advance(100ms);
  loop.Turn({});
  ASSERT_EQ(finished_, std::vector<std::string>{"first"});
  clock_.Advance(10ms);  // the retry
  loop.Turn({});
  ASSERT_EQ(Socket().sent.size(), 2u);
  EXPECT_EQ(Socket().sent[1].at, 110ms);
  EXPECT_EQ(IdentifierOf(Socket().sent[1].bytes), IdentifierOf(Socket().sent[0].bytes));
  clock_.Advance(890ms);  // the first run's deadline
  loop.Turn({});
  EXPECT_EQ(finished_.size(), 1u);
  Queue(Socket(), EchoReply(Socket().sent[1].bytes), kDestination, 1050ms);
  clock_.Advance(60ms);
  loop.Turn({});
  ASSERT_EQ(finished_, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(reports_.at("second").Hops.at(0).Success);
  EXPECT_EQ(reports_.at("second").Hops.at(0).LastTime, std::chrono::nanoseconds(940ms).count());
}

// With a rate, probes leave one slot apart in the order their runs became
// ready, the loop asks to be woken for the next slot, and each probe's
// timeout counts from its own send.
TEST_F(SharedEngineTest, PacedProbesLeaveOneSlotApart) {
  pacer_.SetRate(10);  // a slot every 100 ms
  Start("a", Options(2, 1000));
  Start("b", Options(2, 1000));
  Start("c", Options(2, 1000));
  Turn();
  ASSERT_EQ(Socket().sent.size(), 1u);
  ASSERT_TRUE(loop_.paced_slot().has_value());
  EXPECT_EQ(*loop_.paced_slot(), clock_.At(100ms).mono);
  TurnAt(99ms);
  EXPECT_EQ(Socket().sent.size(), 1u);
  TurnAt(100ms);
  TurnAt(250ms);
  ASSERT_EQ(Socket().sent.size(), 3u);
  EXPECT_FALSE(loop_.paced_slot().has_value());
  std::vector<std::chrono::nanoseconds> at;
  std::vector<uint16_t> order;
  for (const SentProbe& probe : Socket().sent) {
    at.push_back(probe.at);
    order.push_back(IdentifierOf(probe.bytes));
  }
  EXPECT_EQ(at, (std::vector<std::chrono::nanoseconds>{0ms, 100ms, 250ms}));
  EXPECT_EQ(order, (std::vector<uint16_t>{4000, 4001, 4002}));
  // c left at 250 ms: an answer stamped at 1200 ms is within its second.
  Queue(Socket(), EchoReply(Socket().sent[2].bytes), kDestination, 1200ms);
  TurnAt(1300ms);
  ASSERT_EQ(reports_.count("c"), 1u);
  EXPECT_TRUE(Hop("c", 1).Success);
  EXPECT_EQ(Hop("c", 1).LastTime, std::chrono::nanoseconds(950ms).count());
  EXPECT_FALSE(Hop("a", 1).Success);
}

}  // namespace

namespace {

// How the destination answers a tcp or udp run's probe, and on which
// socket the answer comes in.
struct ReachCase {
  const char* name;
  ProbeProtocol protocol;
  ReceivedOn answered_on;
  Bytes (*answer)(const Bytes& request);
};

uint8_t IpProtocolOf(ProbeProtocol protocol) { return protocol == ProbeProtocol::kTcp ? IPPROTO_TCP : IPPROTO_UDP; }

// A tcp or udp run: its probes go out on the protocol's own socket, one
// flow from the routing table's source, each told apart by its tag; a
// router's time-exceeded on the ICMP socket names a hop, and the
// destination's answer ends the round.
TEST(SharedEngineTransport, RunTracesTheFlowToTheDestination) {
  const std::vector<ReachCase> cases = {
      {"tcp, open port", ProbeProtocol::kTcp, ReceivedOn::kTcp,
       [](const Bytes& syn) { return TcpAnswerTo(syn, kSynAck); }},
      {"tcp, closed port", ProbeProtocol::kTcp, ReceivedOn::kTcp,
       [](const Bytes& syn) { return TcpAnswerTo(syn, kRstAck); }},
      {"tcp, port rejected by the host", ProbeProtocol::kTcp, ReceivedOn::kIcmp,
       [](const Bytes& syn) { return Unreachable(true, kAdminProhibited6, QuoteOf(syn, IPPROTO_TCP)); }},
      {"udp, closed port", ProbeProtocol::kUdp, ReceivedOn::kIcmp,
       [](const Bytes& probe) { return Unreachable(true, kPortUnreachable6, QuoteOf(probe, IPPROTO_UDP)); }},
      {"udp, the service answers", ProbeProtocol::kUdp, ReceivedOn::kUdp, UdpAnswerTo},
  };
  for (const ReachCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Start("run", TransportOptions(c.protocol, 5, 1000));
    h.Turn();
    const ReceivedOn sends_on = c.protocol == ProbeProtocol::kTcp ? ReceivedOn::kTcp : ReceivedOn::kUdp;
    SocketState& out = h.SocketOf(sends_on);
    ASSERT_EQ(out.sent.size(), 1u);
    EXPECT_TRUE(h.SocketOf(ReceivedOn::kIcmp).sent.empty());  // open, to hear the routers
    EXPECT_TRUE(h.SocketOf(ReceivedOn::kIcmp).passes_unreachable);
    h.Queue(h.SocketOf(ReceivedOn::kIcmp), TimeExceeded(true, QuoteOf(out.sent[0].bytes, IpProtocolOf(c.protocol))),
            kRouterA, 10ms);
    h.TurnAt(20ms);
    ASSERT_EQ(out.sent.size(), 2u);
    EXPECT_EQ(out.sent[1].hop_limit, 2);
    h.Queue(h.SocketOf(c.answered_on), c.answer(out.sent[1].bytes), kDestination, 50ms);
    h.TurnAt(60ms);
    ASSERT_EQ(h.finished_.size(), 1u);
    const MtrResult& report = h.reports_.at("run");
    ASSERT_EQ(report.Hops.size(), 2u);
    EXPECT_EQ(report.Hops[0].Address, kRouterA);
    EXPECT_EQ(report.Hops[1].Address, kDestination);
    EXPECT_EQ(report.Hops[1].LastTime, std::chrono::nanoseconds(30ms).count());
    // One flow: the same ports on every probe, the routing table's source
    // looked up once, the default port and a source port derived from the
    // target; only the tag differs.
    const uint16_t port = c.protocol == ProbeProtocol::kTcp ? 443 : 33434;
    for (const SentProbe& probe : out.sent) {
      EXPECT_EQ(Be16At(probe.bytes, 0), DefaultFlowSourcePort(Address(kDestination), c.protocol, port));
      EXPECT_EQ(Be16At(probe.bytes, 2), port);
    }
    EXPECT_NE(out.sent[0].bytes, out.sent[1].bytes);
    EXPECT_EQ(h.sockets_.route_lookups, 1);
  }
}

// Every echo request of an icmp run, whatever its TTL, sequence or round,
// sums to the checksum the options give, or to the destination's own when
// they give none: the kernel then fills in one ICMPv6 checksum for all of
// them, and a router that balances on it sends the run one way.
TEST(SharedEngineEcho, EveryRequestOfARunKeepsItsFlowsChecksum) {
  for (uint16_t given : {uint16_t{0}, uint16_t{0x5eed}}) {
    SCOPED_TRACE(given);
    Harness h;
    MtrOptions options = Options(4, 1000, 2);  // TTL 1 to 3, two rounds
    options.SetFlowChecksum(given);
    h.Start("run", options);
    h.Turn();
    // Nothing answers: each probe's deadline sends the next.
    for (int i = 1; i <= 6; ++i) h.TurnAt(i * 1001ms);
    ASSERT_EQ(h.finished_.size(), 1u);
    const std::vector<SentProbe>& sent = h.Socket().sent;
    ASSERT_EQ(sent.size(), 6u);
    const uint16_t expected = given != 0 ? given : DefaultFlowChecksum(Address(kDestination));
    for (const SentProbe& probe : sent) EXPECT_EQ(InternetChecksum(probe.bytes), expected);
    EXPECT_NE(sent[0].bytes, sent[1].bytes);
  }
}

// A router that refuses the probe ends every round at its TTL, and the
// run's report ends with it.
TEST(SharedEngineTransport, RefusingRouterEndsEachRoundAtItsHop) {
  for (ProbeProtocol protocol : {ProbeProtocol::kTcp, ProbeProtocol::kUdp}) {
    SCOPED_TRACE(ProbeProtocolName(protocol));
    Harness h;
    h.Start("run", TransportOptions(protocol, 6, 1000, 2));
    h.Turn();
    SocketState& out = h.SocketOf(protocol == ProbeProtocol::kTcp ? ReceivedOn::kTcp : ReceivedOn::kUdp);
    SocketState& icmp = h.SocketOf(ReceivedOn::kIcmp);
    for (int probe = 0; probe < 4; ++probe) {
      ASSERT_EQ(out.sent.size(), static_cast<size_t>(probe + 1));
      const Bytes quote = QuoteOf(out.sent.back().bytes, IpProtocolOf(protocol));
      h.Queue(icmp, probe % 2 == 0 ? TimeExceeded(true, quote) : Unreachable(true, kAdminProhibited6, quote),
              probe % 2 == 0 ? kRouterA : kRouterB, std::chrono::milliseconds(10 * probe + 5));
      h.TurnAt(std::chrono::milliseconds(10 * probe + 10));
    }
    ASSERT_EQ(h.finished_.size(), 1u);
    std::vector<int64_t> hop_limits;
    for (const SentProbe& probe : out.sent) hop_limits.push_back(probe.hop_limit);
    EXPECT_EQ(hop_limits, (std::vector<int64_t>{1, 2, 1, 2}));
    const MtrResult& report = h.reports_.at("run");
    ASSERT_EQ(report.Hops.size(), 2u);
    EXPECT_EQ(report.Hops[1].Address, kRouterB);
    EXPECT_EQ(report.Hops[1].Snt, 2);
    EXPECT_EQ(report.ProbesAnswered, 4);
  }
}

// A UDP datagram of the destination names no probe: while two probes of
// its flow wait, neither takes it.
TEST(SharedEngineTransport, UdpAnswerIsTakenOnlyByTheLoneProbeOfItsFlow) {
  Harness h;
  for (const char* name : {"one", "two"}) {
    MtrOptions options = TransportOptions(ProbeProtocol::kUdp, 2, 1000);
    options.SetSourcePort(62000);
    h.Start(name, options);
  }
  h.Turn();
  SocketState& udp = h.SocketOf(ReceivedOn::kUdp);
  ASSERT_EQ(udp.sent.size(), 2u);
  EXPECT_EQ(Be16At(udp.sent[0].bytes, 0), 62000);
  EXPECT_EQ(Be16At(udp.sent[1].bytes, 0), 62000);
  h.Queue(udp, UdpAnswerTo(udp.sent[0].bytes), kDestination, 5ms);
  h.TurnAt(10ms);
  EXPECT_TRUE(h.finished_.empty());
  h.TurnAt(1000ms);
  ASSERT_EQ(h.finished_.size(), 2u);
  EXPECT_FALSE(h.reports_.at("one").Hops.at(0).Success);
  EXPECT_FALSE(h.reports_.at("two").Hops.at(0).Success);
}

// Two runs of one tcp flow (same addresses and ports) share the key their
// answers are filed under; the tag of each answer names its run, whatever
// order they come in.
TEST(SharedEngineTransport, RunsOfOneTcpFlowEachTakeTheirOwnAnswers) {
  Harness h;
  for (const char* name : {"one", "two"}) h.Start(name, TransportOptions(ProbeProtocol::kTcp, 3, 1000));
  h.Turn();
  SocketState& tcp = h.SocketOf(ReceivedOn::kTcp);
  ASSERT_EQ(tcp.sent.size(), 2u);
  ASSERT_EQ(Be16At(tcp.sent[0].bytes, 0), Be16At(tcp.sent[1].bytes, 0));
  SocketState& icmp = h.SocketOf(ReceivedOn::kIcmp);
  h.Queue(icmp, TimeExceeded(true, QuoteOf(tcp.sent[1].bytes, IPPROTO_TCP)), kRouterB, 10ms);
  h.Queue(icmp, TimeExceeded(true, QuoteOf(tcp.sent[0].bytes, IPPROTO_TCP)), kRouterA, 20ms);
  h.TurnAt(30ms);
  ASSERT_EQ(tcp.sent.size(), 4u);
  h.Queue(tcp, TcpAnswerTo(tcp.sent[3].bytes, kRstAck), kDestination, 40ms);
  h.Queue(tcp, TcpAnswerTo(tcp.sent[2].bytes, kSynAck), kDestination, 60ms);
  h.TurnAt(70ms);
  ASSERT_EQ(h.finished_.size(), 2u);
  EXPECT_EQ(h.Hop("one", 1).Address, kRouterA);
  EXPECT_EQ(h.Hop("two", 1).Address, kRouterB);
  // Run two's TTL 2 went out first (its hop was read first): the SYN-ACK
  // to it is two's, the RST to the later SYN one's.
  EXPECT_EQ(h.Hop("one", 2).LastTime, std::chrono::nanoseconds(10ms).count());
  EXPECT_EQ(h.Hop("two", 2).LastTime, std::chrono::nanoseconds(30ms).count());
}

// A SYN-ACK to an earlier SYN of the run, come late, is not the answer of
// the SYN waiting now.
TEST(SharedEngineTransport, LateTcpAnswerOfEarlierProbeIsNotTakenByTheNext) {
  Harness h;
  h.Start("run", TransportOptions(ProbeProtocol::kTcp, 3, 1000));
  h.Turn();
  SocketState& tcp = h.SocketOf(ReceivedOn::kTcp);
  h.TurnAt(1000ms);
  ASSERT_EQ(tcp.sent.size(), 2u);
  h.Queue(tcp, TcpAnswerTo(tcp.sent[0].bytes, kSynAck), kDestination, 1010ms);
  h.TurnAt(1020ms);
  EXPECT_TRUE(h.finished_.empty());
  h.Queue(tcp, TcpAnswerTo(tcp.sent[1].bytes, kRstAck), kDestination, 1030ms);
  h.TurnAt(1040ms);
  ASSERT_EQ(h.finished_.size(), 1u);
  EXPECT_FALSE(h.reports_.at("run").Hops.at(0).Success);
  EXPECT_EQ(h.reports_.at("run").Hops.at(1).LastTime, std::chrono::nanoseconds(30ms).count());
}

// The flow's source: a given address as it is, a wildcard looked up in the
// routing table; a router's quote names the probe only with that source.
// A lookup that fails fails the probe.
TEST(SharedEngineTransport, FlowSourceIsTheGivenAddressOrTheRoutingTables) {
  struct Case {
    const char* name;
    std::string source;
    std::optional<Error> route_error;
    const char* quoted_source;
    int lookups;
    bool hop_answered;
  };
  const std::vector<Case> cases = {
      {"wildcard", "", std::nullopt, kLocal, 1, true},
      {"wildcard, quote from another source", "", std::nullopt, "2001:db8::20", 1, false},
      {"given address", "2001:db8::20", std::nullopt, "2001:db8::20", 0, true},
      {"wildcard, no route", "::", Error("dial udp [2001:db8:9::9]:443: connect: network is unreachable"), kLocal, 1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.sockets_.route_error = c.route_error;
    h.Start("run", TransportOptions(ProbeProtocol::kTcp, 2, 1000), c.source);
    h.Turn();
    EXPECT_EQ(h.sockets_.route_lookups, c.lookups);
    if (c.route_error) {
      // Lost at once, without a send.
      ASSERT_EQ(h.finished_.size(), 1u);
      EXPECT_TRUE(h.SocketOf(ReceivedOn::kTcp).sent.empty());
      EXPECT_EQ(h.reports_.at("run").ProbesSent, 0);
      continue;
    }
    SocketState& tcp = h.SocketOf(ReceivedOn::kTcp);
    ASSERT_EQ(tcp.sent.size(), 1u);
    h.Queue(h.SocketOf(ReceivedOn::kIcmp), TimeExceeded(true, QuoteOf(tcp.sent[0].bytes, IPPROTO_TCP, c.quoted_source)),
            kRouterA, 10ms);
    h.TurnAt(1000ms);
    ASSERT_EQ(h.finished_.size(), 1u);
    EXPECT_EQ(h.reports_.at("run").Hops.at(0).Success, c.hop_answered);
  }
}

// A raw TCP socket whose read fails fails the tcp probes waiting on it, not
// an icmp probe of the same source waiting on the ICMP socket.
TEST(SharedEngineTransport, FailedTransportReadSparesProbesOfOtherSockets) {
  Harness h;
  h.Start("icmp", Options(3, 1000));
  h.Start("tcp", TransportOptions(ProbeProtocol::kTcp, 3, 1000));
  h.Turn();
  SocketState& icmp = h.SocketOf(ReceivedOn::kIcmp);
  ASSERT_EQ(icmp.sent.size(), 1u);
  h.SocketOf(ReceivedOn::kTcp).read_error = Error("read ip6 ::: connection reset by peer");
  h.TurnAt(10ms);
  SocketState& reopened = h.SocketOf(ReceivedOn::kTcp, 1);
  ASSERT_EQ(reopened.sent.size(), 1u);
  EXPECT_EQ(reopened.sent[0].hop_limit, 2);
  EXPECT_EQ(icmp.sent.size(), 1u);  // still waiting for TTL 1's answer
  h.Queue(icmp, EchoReply(icmp.sent[0].bytes), kDestination, 20ms);
  h.TurnAt(30ms);
  ASSERT_EQ(h.finished_, std::vector<std::string>{"icmp"});
  EXPECT_EQ(h.reports_.at("icmp").Hops.at(0).Address, kDestination);
}

}  // namespace

namespace {

// A udp service behind a silent or answering first router, as the loop
// meets it: every probe with hop limit 2 or more reaches the destination,
// whose service answers it once after each of `delays`; a probe with hop
// limit 1 is answered by router A after 1 ms, or by nobody.
struct ServiceCase {
  const char* name;
  bool router_answers;
  std::vector<std::chrono::milliseconds> delays;
  // The report: the address of each TTL ("???" when none answered), the
  // destination's loss and last round trip.
  std::vector<std::string> hosts;
  float destination_loss;
  std::chrono::milliseconds destination_last;
};

void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }

class UdpServiceTest : public ::testing::TestWithParam<ServiceCase> {};

// Steps the loop a millisecond at a time, queueing the answers of every
// probe sent as their time comes, until the run is over.
MtrResult RunAgainstService(const ServiceCase& c) {
  Harness h;
  h.Start("run", TransportOptions(ProbeProtocol::kUdp, 4, 300, 2));
  h.Turn();
  SocketState& udp = h.SocketOf(ReceivedOn::kUdp);
  SocketState& icmp = h.SocketOf(ReceivedOn::kIcmp);
  struct Due {
    std::chrono::milliseconds at;
    bool from_router;
    Bytes message;
  };
  std::vector<Due> due;
  size_t seen = 0;
  for (std::chrono::milliseconds now = 1ms; h.finished_.empty() && now < 20s; now += 1ms) {
    for (; seen < udp.sent.size(); ++seen) {
      const SentProbe& probe = udp.sent[seen];
      const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(probe.at);
      if (probe.hop_limit == 1) {
        if (c.router_answers) due.push_back({at + 1ms, true, TimeExceeded(true, QuoteOf(probe.bytes, IPPROTO_UDP))});
        continue;
      }
      for (auto delay : c.delays) due.push_back({at + delay, false, UdpAnswerTo(probe.bytes)});
    }
    std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
    while (!due.empty() && due.front().at < now) {
      Due next = std::move(due.front());
      due.erase(due.begin());
      if (next.from_router) {
        h.Queue(icmp, std::move(next.message), kRouterA, next.at);
      } else {
        h.Queue(udp, std::move(next.message), kDestination, next.at);
      }
    }
    h.TurnAt(now);
  }
  EXPECT_EQ(h.finished_.size(), 1u);
  return h.reports_.count("run") ? h.reports_.at("run") : MtrResult();
}

// A service's datagram carries nothing of its probe: it counts only for the
// one probe of the flow that can have caused it, once, and never for a
// later probe that happens to wait when a second or late datagram comes.
TEST_P(UdpServiceTest, DatagramCountsOnlyForTheProbeThatCausedIt) {
  const ServiceCase& c = GetParam();
  const MtrResult report = RunAgainstService(c);
  std::vector<std::string> hosts;
  for (const IcmpHop& hop : report.Hops) hosts.push_back(hop.Address);
  EXPECT_EQ(hosts, c.hosts);
  if (!report.Hops.empty() && report.Hops.back().Address == kDestination) {
    EXPECT_EQ(report.Hops.back().TTL, 2);
    EXPECT_FLOAT_EQ(report.Hops.back().Loss, c.destination_loss);
    EXPECT_EQ(report.Hops.back().LastTime, std::chrono::nanoseconds(c.destination_last).count());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UdpServiceTest,
    ::testing::Values(
        ServiceCase{"AnswersOnceAtOnce", true, {1ms}, {kRouterA, kDestination}, 0, 1ms},
        ServiceCase{"AnswersTwiceBehindASilentRouter", false, {1ms, 100ms}, {"???", kDestination}, 0, 1ms},
        ServiceCase{"AnswersTwiceBehindAnAnsweringRouter", true, {1ms, 100ms}, {kRouterA, kDestination}, 0, 1ms},
        ServiceCase{"AnswersAfterTheTimeout", false, {400ms}, {"???", "???", "???"}, 0, 0ms},
        ServiceCase{"AnswersAfterTheTimeoutAndAtOnce", true, {1ms, 400ms}, {kRouterA, kDestination}, 0, 1ms}),
    [](const ::testing::TestParamInfo<ServiceCase>& info) { return std::string(info.param.name); });

// Batches: what one sendmmsg and one recvmmsg carry, and what the loop
// makes of a kernel that takes only part of a batch or fails one message of
// it.
class SharedEngineBatches : public ::testing::Test, public Harness {
 protected:
  std::vector<int64_t> HopLimits(size_t from = 0) {
    std::vector<int64_t> limits;
    for (size_t i = from; i < Socket().sent.size(); ++i) limits.push_back(Socket().sent[i].hop_limit);
    return limits;
  }
  std::vector<uint16_t> Identifiers(size_t from = 0) {
    std::vector<uint16_t> identifiers;
    for (size_t i = from; i < Socket().sent.size(); ++i) identifiers.push_back(IdentifierOf(Socket().sent[i].bytes));
    return identifiers;
  }
};

// The probes due in a turn leave in one batch, each with its own hop limit,
// whichever run and TTL they belong to, and each answer goes to its own.
TEST_F(SharedEngineBatches, OneBatchCarriesSeveralRunsAndTtls) {
  Start("a", Options(3, 1000));
  Start("b", Options(3, 1000));
  Turn();
  ASSERT_EQ(Socket().batches, (std::vector<size_t>{2}));
  Queue(Socket(), EchoTimeExceeded(Socket().sent[0].bytes), kRouterA, 1ms);  // a's TTL 1
  Start("c", Options(3, 1000));
  TurnAt(2ms);
  ASSERT_EQ(Socket().batches, (std::vector<size_t>{2, 2}));
  EXPECT_EQ(Identifiers(2), (std::vector<uint16_t>{4000, 4002}));  // a's next probe, c's first
  EXPECT_EQ(HopLimits(2), (std::vector<int64_t>{2, 1}));
  Queue(Socket(), EchoReply(Socket().sent[2].bytes), kDestination, 3ms);     // a at TTL 2
  Queue(Socket(), EchoReply(Socket().sent[1].bytes), kDestination, 4ms);     // b at TTL 1
  Queue(Socket(), EchoTimeExceeded(Socket().sent[3].bytes), kRouterB, 5ms);  // c's TTL 1
  TurnAt(6ms);
  ASSERT_EQ(finished_, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Hop("a", 1).Address, kRouterA);
  EXPECT_EQ(Hop("a", 2).LastTime, std::chrono::nanoseconds(1ms).count());
  EXPECT_EQ(Hop("b", 1).LastTime, std::chrono::nanoseconds(4ms).count());
  EXPECT_EQ(HopLimits(4), (std::vector<int64_t>{2}));  // c's next
}

// One read takes the answers of several probes, each timed by its own
// kernel stamp, not by the read that took them all.
TEST_F(SharedEngineBatches, OneReadTimesEachAnswerByItsOwnStamp) {
  for (const char* run : {"a", "b", "c"}) Start(run, Options(2, 1000));
  Turn();
  ASSERT_EQ(Socket().sent.size(), 3u);
  Queue(Socket(), EchoReply(Socket().sent[2].bytes), kDestination, 3ms);
  Queue(Socket(), EchoReply(Socket().sent[0].bytes), kDestination, 1ms);
  Queue(Socket(), EchoReply(Socket().sent[1].bytes), kDestination, 2ms);
  Socket().reads.clear();
  TurnAt(50ms);
  EXPECT_EQ(Socket().reads.front(), 3u);
  ASSERT_EQ(finished_.size(), 3u);
  EXPECT_EQ(Hop("a", 1).LastTime, std::chrono::nanoseconds(1ms).count());
  EXPECT_EQ(Hop("b", 1).LastTime, std::chrono::nanoseconds(2ms).count());
  EXPECT_EQ(Hop("c", 1).LastTime, std::chrono::nanoseconds(3ms).count());
}

// Each message of a batch leaves at its own transmit stamp; one whose stamp
// did not come back counts from the clock read before the batch, and moves
// no other message's.
TEST_F(SharedEngineBatches, EachMessageKeepsItsOwnTransmitStamp) {
  for (const char* run : {"a", "b", "c"}) Start(run, Options(3, 1000));
  Turn({});  // opens the socket: the first batch goes out without stamps
  ASSERT_EQ(Socket().sent.size(), 3u);
  for (const SentProbe& probe : Socket().sent) Queue(Socket(), EchoTimeExceeded(probe.bytes), kRouterA, 1ms);
  Socket().transmit_stamps = {2100us, std::nullopt, 2300us};
  Socket().send_takes = 100us;
  clock_.Advance(2ms);
  loop_.Turn({});
  ASSERT_EQ(Socket().sent.size(), 6u);
  for (size_t i = 3; i < 6; ++i) Queue(Socket(), EchoReply(Socket().sent[i].bytes), kDestination, 3ms);
  TurnAt(10ms);
  ASSERT_EQ(finished_.size(), 3u);
  EXPECT_EQ(Hop("a", 2).LastTime, std::chrono::nanoseconds(900us).count());
  EXPECT_EQ(Hop("b", 2).LastTime, std::chrono::nanoseconds(1ms).count());
  EXPECT_EQ(Hop("c", 2).LastTime, std::chrono::nanoseconds(700us).count());
}

// A kernel that takes only part of a batch (the send buffer filled, or it
// failed one message) never loses the others: a full buffer holds the rest
// in order until the driver finds the socket writable; a failed message is
// that probe's error alone, and those behind it go out in the same turn.
TEST_F(SharedEngineBatches, PartOfABatchTaken) {
  struct Case {
    const char* name;
    int room;                     // of the send buffer
    std::optional<size_t> fails;  // the message (from 0) that fails once
    std::vector<size_t> batches_first_turn;
    size_t sent_first_turn;
  };
  const std::vector<Case> cases = {
      {"buffer full after two", 2, std::nullopt, {5}, 2},
      {"buffer full at once", 0, std::nullopt, {5}, 0},
      {"third message fails", 1000, 2, {5, 2, 1}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness;
    harness.sockets_.room = c.room;
    for (const char* run : {"a", "b", "c", "d", "e"}) harness.Start(run, Options(3, 1000));
    if (c.fails) {
      // The socket opens in the first turn; the failure is set up before
      // anything is sent through it.
      harness.sockets_.room = 0;
      harness.Turn();
      SocketState& socket = harness.Socket();
      socket.batches.clear();
      socket.attempts = 0;
      socket.room = c.room;
      socket.fail_once.insert_or_assign(*c.fails,
                                        Error("write ip6 2001:db8::10->2001:db8:9::9: no buffer space available"));
      harness.TurnAt(1ms, {socket.serial});
    } else {
      harness.Turn();
    }
    SocketState& socket = harness.Socket();
    if (!c.fails) {
      EXPECT_EQ(socket.batches, c.batches_first_turn);
    }
    EXPECT_EQ(socket.sent.size(), c.sent_first_turn);
    if (c.fails) {
      // c's TTL 1 failed; it went on to TTL 2 in the same turn.
      EXPECT_EQ(socket.batches, c.batches_first_turn);
      EXPECT_FALSE(socket.watching_writable);
      continue;
    }
    EXPECT_TRUE(socket.watching_writable);
    socket.room = 1000;
    harness.TurnAt(5ms, {socket.serial});
    ASSERT_EQ(socket.sent.size(), 5u);
    std::vector<uint16_t> order;
    for (const SentProbe& probe : socket.sent) order.push_back(IdentifierOf(probe.bytes));
    EXPECT_EQ(order, (std::vector<uint16_t>{4000, 4001, 4002, 4003, 4004}));
    EXPECT_FALSE(socket.watching_writable);
  }
}

// A probe whose send failed in a batch records the error; the run's next
// TTL follows, and the probes behind it in the batch were not held up.
TEST_F(SharedEngineBatches, FailedMessageIsItsProbesAlone) {
  for (const char* run : {"a", "b", "c"}) Start(run, Options(4, 1000));
  sockets_.room = 1000;
  Turn();  // opens the socket and sends the three TTL 1 probes
  ASSERT_EQ(Socket().sent.size(), 3u);
  for (const SentProbe& probe : Socket().sent) Queue(Socket(), EchoTimeExceeded(probe.bytes), kRouterA, 1ms);
  Socket().fail_once.insert_or_assign(Socket().attempts + 1,
                                      Error("write ip6 2001:db8::10->2001:db8:9::9: permission denied"));
  TurnAt(2ms);
  // a's and c's TTL 2 left; b's failed, and b went on to TTL 3 at once.
  ASSERT_EQ(Socket().sent.size(), 6u);
  EXPECT_EQ(Identifiers(3), (std::vector<uint16_t>{4000, 4002, 4001}));
  EXPECT_EQ(HopLimits(3), (std::vector<int64_t>{2, 2, 3}));
  for (size_t i = 3; i < 6; ++i) Queue(Socket(), EchoReply(Socket().sent[i].bytes), kDestination, 3ms);
  TurnAt(4ms);
  ASSERT_EQ(finished_.size(), 3u);
  EXPECT_FALSE(Hop("b", 2).Success);
  EXPECT_TRUE(Hop("b", 3).Success);
  EXPECT_TRUE(Hop("a", 2).Success);
  EXPECT_TRUE(Hop("c", 2).Success);
}

// Paced probes go out a few slots at a time, yet in no 100 ms window more
// than the rate allows, batches at least a batch span apart; every probe is
// answered at once, so only the pacer holds them back. With every run
// ready at the start the rate is used; with runs starting one by one, as
// the daemon spreads them over its interval, their probes still gather
// into batches.
TEST(SharedEnginePacedBatches, KeepTheRateOverEveryWindow) {
  constexpr int64_t kRate = 400;
  struct Case {
    const char* name;
    std::chrono::milliseconds start_every;  // 0: all at once
    size_t least_probes;
    std::chrono::milliseconds span;  // the pacer's batch span
  };
  for (const Case& c : {Case{"all at once", 0ms, kRate * 95 / 100, 50ms}, Case{"one every 20 ms", 20ms, 0, 50ms},
                        Case{"all at once, 25 ms batches", 0ms, kRate * 95 / 100, 25ms}}) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_unique<Harness>();
    Harness& h = *fresh;
    h.pacer_.SetRate(kRate);
    h.pacer_.SetBatchSpan(c.span);
    int started = 0;
    size_t answered = 0;
    for (auto at = 0ms; at <= 1000ms; at += 1ms) {
      while (started < 200 && (c.start_every == 0ms || at >= c.start_every * started)) {
        h.Start("r" + std::to_string(started++), Options(31, 1000, 5));
        if (c.start_every != 0ms) break;
      }
      h.TurnAt(at);
      if (h.sockets_.opened.empty()) continue;  // the first slots are still to come
      // Every probe out by now gets its answer, stamped when it left.
      for (; answered < h.Socket().sent.size(); ++answered) {
        const SentProbe& probe = h.Socket().sent[answered];
        h.Queue(h.Socket(), EchoReply(probe.bytes), kDestination, probe.at);
      }
    }
    std::vector<std::chrono::nanoseconds> at;
    for (const SentProbe& probe : h.Socket().sent) at.push_back(probe.at);
    ASSERT_GE(at.size(), c.least_probes);
    // 0 ms to 1000 ms, both ends: a batch more than a second's rate.
    ASSERT_LE(at.size(), static_cast<size_t>(kRate + kRate / 20));
    for (size_t first = 0; first < at.size(); ++first) {
      size_t in_window = 0;
      for (size_t i = first; i < at.size() && at[i] < at[first] + 100ms; ++i) ++in_window;
      ASSERT_LE(in_window, static_cast<size_t>(kRate / 10)) << "from " << at[first].count() << " ns";
      if (first > 0 && at[first] != at[first - 1]) {
        ASSERT_GE(at[first] - at[first - 1], c.span) << first;
      }
    }
    EXPECT_GT(at.size(), h.Socket().batches.size() * 3) << "probes went out together, more than three a batch";
  }
}

}  // namespace
