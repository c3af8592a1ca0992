// labels: unit
// The shared engine's loop turned by hand: a clock moved by the test and
// sockets whose traffic the test scripts, so that the order of sends,
// answers, kernel stamps and deadlines is exactly the one each case needs.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mtr/ip_address.h"
#include "mtr/probe_pacer.h"
#include "mtr/shared_engine_io.h"
#include "mtr/shared_engine_loop.h"
#include "mtr/task_id.h"
#include "support/packet_bytes.h"

namespace {

using namespace std::chrono_literals;
using probe_clock::Instant;
using probe_clock::MonoTime;
using probe_clock::RealTime;

constexpr const char* kDestination = "2001:db8:9::9";
constexpr const char* kRouterA = "2001:db8:1::1";
constexpr const char* kRouterB = "2001:db8:2::1";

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
  Instant At(std::chrono::nanoseconds offset) const {
    return Instant{kStart.mono + offset, kStart.real + offset};
  }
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
  uint64_t serial = 0;
  bool watching_writable = false;
  int room = 1000;  // sends that still fit into the send buffer
  std::optional<Error> read_error;
  std::deque<Inbound> inbox;
  std::vector<SentProbe> sent;
  int64_t hop_limit = 0;
};

class ScriptedSocket final : public EngineSocket {
 public:
  ScriptedSocket(ManualClock& clock, std::shared_ptr<SocketState> state) : clock_(clock), state_(std::move(state)) {}

  Status SetHopLimit(int64_t hops) override {
    state_->hop_limit = hops;
    return Status::Ok();
  }
  Result<std::optional<Instant>> TrySendTo(std::span<const uint8_t> message, const IpAddress&) override {
    if (state_->room == 0) return std::optional<Instant>();
    --state_->room;
    state_->sent.push_back(SentProbe{Bytes(message.begin(), message.end()), state_->hop_limit, clock_.Elapsed()});
    return std::optional<Instant>(clock_.Now());
  }
  std::optional<RealTime> transmit_stamp() const override { return std::nullopt; }
  void DiscardTransmitStamps() override {}
  Result<std::optional<ProbeSocket::Received>> ReceiveQueued(std::span<uint8_t> buffer) override {
    if (state_->read_error) return *state_->read_error;
    if (state_->inbox.empty()) return std::optional<ProbeSocket::Received>();
    Inbound inbound = std::move(state_->inbox.front());
    state_->inbox.pop_front();
    ProbeSocket::Received received;
    received.length = std::min(buffer.size(), inbound.message.size());
    std::copy_n(inbound.message.begin(), received.length, buffer.begin());
    auto* sender = reinterpret_cast<sockaddr_in6*>(&received.sender);
    sender->sin6_family = AF_INET6;
    sender->sin6_addr = Address(inbound.sender).v6;
    received.sender_length = sizeof(sockaddr_in6);
    received.stamp = inbound.stamp;
    received.read = clock_.Now();
    return std::optional<ProbeSocket::Received>(received);
  }

 private:
  ManualClock& clock_;
  std::shared_ptr<SocketState> state_;
};

class ScriptedSockets final : public EngineSockets {
 public:
  explicit ScriptedSockets(ManualClock& clock) : clock_(clock) {}

  Result<std::unique_ptr<EngineSocket>> Open(IcmpVersion, const std::string&) override {
    auto state = std::make_shared<SocketState>();
    state->room = room;
    opened.push_back(state);
    return std::unique_ptr<EngineSocket>(std::make_unique<ScriptedSocket>(clock_, state));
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

 private:
  ManualClock& clock_;
};

uint16_t IdentifierOf(const Bytes& request) { return static_cast<uint16_t>(request[4] << 8 | request[5]); }

Bytes EchoReply(const Bytes& request) {
  Bytes reply = request;
  reply[0] = icmp_type::kEchoReply6;
  return reply;
}

// A router's time-exceeded message quoting `request`, sent to kDestination.
Bytes TimeExceeded(const Bytes& request) {
  Bytes header(40, 0);
  header[0] = 0x60;
  header[5] = static_cast<uint8_t>(request.size());
  header[6] = 58;  // ICMPv6
  header[7] = 1;
  const in6_addr destination = Address(kDestination).v6;
  std::copy_n(destination.s6_addr, 16, header.begin() + 24);
  return Concat({{icmp_type::kTimeExceeded6, 0, 0, 0, 0, 0, 0, 0}, header, request});
}

MtrOptions Options(int64_t max_hops, int64_t timeout_ms, int64_t rounds = 1) {
  MtrOptions options;
  options.SetMaxHops(max_hops);
  options.SetTimeoutMs(timeout_ms);
  options.SetSntSize(rounds);
  return options;
}

class SharedEngineTest : public ::testing::Test {
 protected:
  // Runs start with the name they are reported under.
  void Start(const std::string& name, MtrOptions options, const std::string& destination = kDestination) {
    loop_.Add(RunRequest{"", destination, options, [this, name](MtrResult report) {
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
  Queue(Socket(), TimeExceeded(first), kRouterA, 1010ms);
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
  Queue(Socket(), TimeExceeded(slow_first), kRouterA, 450ms);
  Queue(Socket(), EchoReply(fast_second), kDestination, 520ms);
  TurnAt(550ms);
  ASSERT_EQ(finished_, std::vector<std::string>{"fast"});
  ASSERT_EQ(Socket().sent.size(), 4u);  // slow's TTL 2
  EXPECT_EQ(Socket().sent[3].at, 550ms);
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
