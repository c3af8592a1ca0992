// The shared engine's loop alone, without the kernel: what it costs per
// probe to build the request, file the probe, hand the answer to it and
// record it, for each protocol. Its sockets answer every probe at once as
// the destination would (echo reply, RST+ACK, UDP datagram), so every run
// reaches its destination at TTL 1 in every round. Run it as
//   build/bench/shared_loop_bench
//
// Figures: ns_per_probe, the CPU time of a whole batch of runs divided by
// the probes they sent. Each run has a flow of its own.
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "probing/probe_pacer.h"
#include "probing/task_id.h"
#include "shared_engine/shared_engine_io.h"
#include "shared_engine/shared_engine_loop.h"

namespace {

constexpr const char* kDestination = "2001:db8:9::9";
constexpr const char* kLocal = "2001:db8::10";

class RealClock final : public EngineClock {
 public:
  probe_clock::MonoTime Mono() override { return probe_clock::Mono::now(); }
  probe_clock::Instant Now() override { return probe_clock::Now(); }
};

uint16_t Be16At(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

// The destination's answer to `request`, sent on a socket of `kind`.
std::vector<uint8_t> AnswerTo(ReceivedOn kind, std::vector<uint8_t> request) {
  if (kind == ReceivedOn::kIcmp) {
    request[0] = icmp_type::kEchoReply6;
    return request;
  }
  std::vector<uint8_t> answer(kind == ReceivedOn::kTcp ? 20 : 10, 0);
  std::copy_n(request.begin() + 2, 2, answer.begin());
  std::copy_n(request.begin(), 2, answer.begin() + 2);
  if (kind == ReceivedOn::kTcp) {
    const uint32_t ack = (static_cast<uint32_t>(Be16At(request, 4)) << 16 | Be16At(request, 6)) + 1;
    for (int i = 0; i < 4; ++i) answer[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
    answer[12] = 0x50;
    answer[13] = 0x14;  // RST + ACK
  } else {
    answer[5] = 10;
  }
  return answer;
}

class AnsweringSocket final : public EngineSocket {
 public:
  explicit AnsweringSocket(ReceivedOn kind) : kind_(kind) {}

  void TrySendBatch(std::span<const OutgoingProbe> probes, BatchSent& sent) override {
    sent.departed.clear();
    sent.failed.reset();
    const probe_clock::Instant now = probe_clock::Now();
    for (const OutgoingProbe& probe : probes) {
      inbox_.push_back(AnswerTo(kind_, std::vector<uint8_t>(probe.message.begin(), probe.message.end())));
      sent.departed.push_back(Departed{now, std::nullopt});
    }
  }
  void PassUnreachable() override {}
  Result<size_t> ReceiveBatch(std::span<uint8_t> buffers, size_t slot,
                              std::span<ProbeSocket::Received> into) override {
    size_t count = 0;
    for (; count < into.size() && !inbox_.empty(); ++count) {
      const std::vector<uint8_t>& message = inbox_.front();
      ProbeSocket::Received& received = into[count];
      received.length = std::min(slot, message.size());
      std::copy_n(message.begin(), received.length, buffers.begin() + static_cast<ptrdiff_t>(count * slot));
      auto* sender = reinterpret_cast<sockaddr_in6*>(&received.sender);
      sender->sin6_family = AF_INET6;
      sender->sin6_addr = ParseIpAddress(kDestination)->v6;
      received.sender_length = sizeof(sockaddr_in6);
      received.stamp.reset();
      received.read = probe_clock::Now();
      inbox_.pop_front();
    }
    return count;
  }

 private:
  ReceivedOn kind_;
  std::deque<std::vector<uint8_t>> inbox_;
};

class AnsweringSockets final : public EngineSockets {
 public:
  Result<std::unique_ptr<EngineSocket>> Open(IcmpVersion, const std::string&, ReceivedOn kind) override {
    return std::unique_ptr<EngineSocket>(std::make_unique<AnsweringSocket>(kind));
  }
  Result<IpAddress> SourceFor(const IpAddress&, uint16_t) override { return *ParseIpAddress(kLocal); }
  Status Watch(uint64_t, EngineSocket&) override { return Status::Ok(); }
  bool WatchWritable(uint64_t, EngineSocket&, bool) override { return true; }
  void Forget(EngineSocket&) override {}
};

// range(0): 0 icmp, 1 tcp, 2 udp; range(1): runs at once.
void BM_LoopPerProbe(benchmark::State& state) {
  const ProbeProtocol protocol = static_cast<ProbeProtocol>(state.range(0));
  const int runs = static_cast<int>(state.range(1));
  constexpr int kRounds = 50;
  RealClock clock;
  AnsweringSockets sockets;
  ProbePacer pacer;
  TaskIdPool identifiers;
  int64_t probes = 0;
  for (auto _ : state) {
    int finished = 0;
    SharedEngineLoop loop(clock, sockets, pacer, identifiers, [&](SharedRunDone, MtrResult report) {
      probes += report.ProbesSent;
      ++finished;
    });
    for (int i = 0; i < runs; ++i) {
      MtrOptions options;
      options.SetMaxHops(2);
      options.SetSntSize(kRounds);
      options.SetTimeoutMs(1000);
      options.SetProtocol(protocol);
      // A flow of its own, as runs to different targets have: a UDP answer
      // names no probe when several of its flow wait.
      options.SetSourcePort(static_cast<uint16_t>(61000 + i));
      loop.Add(RunRequest{"", kDestination, options, {}});
    }
    while (finished < runs) loop.Turn({});
  }
  // Seconds of CPU per billion probes: nanoseconds per probe.
  state.counters["ns_per_probe"] =
      benchmark::Counter(static_cast<double>(probes) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(ProbeProtocolName(protocol));
}

BENCHMARK(BM_LoopPerProbe)
    ->ArgNames({"protocol", "runs"})
    ->ArgsProduct({{0, 1, 2}, {1, 1000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
