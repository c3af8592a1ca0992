// labels: netns;concurrency
// The shared-socket engine in the real test network (scripts/testnet):
// what only it has to show (many runs on one socket, its faults).
// The measuring tests common to both engines live with the run's tests.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "probing/task_id.h"
#include "probing/icmp_socket.h"
#include "shared_engine/raw_shared_socket.h"
#include "shared_engine/shared_probe_engine.h"
#include "support/mtr_run_helpers.h"
#include "support/subprocess.h"
#include "support/testnet.h"

namespace {

class SharedProbeNetnsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { net_ = std::make_unique<TestNet>(); }
  static void TearDownTestSuite() { net_.reset(); }
  void SetUp() override {
    if (!net_->ok()) GTEST_SKIP() << net_->error();
  }
  static std::string Addr(const std::string& key) { return net_->Addr(key); }

  static MtrResult Measure(const std::string& source, const std::string& destination, MtrOptions options) {
    MtrResult result;
    EXPECT_TRUE(net_->InSource([&] { result = RunMtrOnSharedSockets(source, destination, options); }).ok());
    return result;
  }

  static std::vector<std::string> RealHops(const std::string& family, const std::string& destination) {
    return {Addr("HOP1_" + family), Addr("HOP2_" + family), Addr("HOP3_" + family), destination};
  }

  static bool IpInSource(const std::vector<std::string>& args) { return InSourceRun("ip", args); }

  static bool InSourceRun(const std::string& tool, const std::vector<std::string>& args) {
    SubprocessOptions options;
    options.argv = {tool, "-n", net_->Namespace("src")};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    auto result = RunSubprocess(options);
    return result.ok() && result.value().ExitedWith(0);
  }

  static std::unique_ptr<TestNet> net_;
};

std::unique_ptr<TestNet> SharedProbeNetnsTest::net_;

TEST_F(SharedProbeNetnsTest, GivesTheFourHops) {
  for (const std::string family : {"4", "6"}) {
    MtrResult result;
    ASSERT_TRUE(net_->InSource([&] {
                      MtrOptions options = RunOptions(30, 2000, 3);
                      result = RunMtrOnSharedSockets("", Addr("DST" + family), options);
                    })
                    .ok());
    EXPECT_EQ(HopHostsOf(result), (std::vector<std::string>{Addr("HOP1_" + family), Addr("HOP2_" + family),
                                                            Addr("HOP3_" + family), Addr("DST" + family)}));
    for (const IcmpHop& hop : result.Hops) EXPECT_EQ(hop.Loss, 0.0f);
  }
}

int ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Thousands of runs in flight at once, as a large cycle starts them: each
// gets its own report with its own answers, and none costs a thread.
TEST_F(SharedProbeNetnsTest, TenThousandRunsInFlightOnAFewThreads) {
  constexpr int kRuns = 10000;
  const std::vector<std::string> destinations = {Addr("DST4"), Addr("DST6"), Addr("DST4_2"), Addr("DST6_2")};
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<MtrResult> reports(kRuns);
  int done = 0;
  // The engine's threads (and whatever a sanitizer's runtime starts beside
  // them) exist once a first run has gone through.
  ASSERT_EQ(HopHostsOf(Measure("", destinations[0], RunOptions(30, 5000, 1))), RealHops("4", destinations[0]));
  const int threadsBefore = ThreadsOfThisProcess();
  int threadsAtMost = threadsBefore;
  ASSERT_TRUE(net_->InSource([&] {
                    for (int i = 0; i < kRuns; ++i) {
                      MtrOptions options = RunOptions(30, 5000, 2);
                      ASSERT_TRUE(
                          StartSharedRun("", destinations[i % destinations.size()], options, [&, i](MtrResult report) {
                            std::lock_guard<std::mutex> guard(mutex);
                            reports[i] = std::move(report);
                            if (++done == kRuns) finished.notify_all();
                          }).ok());
                    }
                  })
                  .ok());
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished.wait_for(lock, std::chrono::milliseconds(20), [&] { return done == kRuns; })) {
      threadsAtMost = std::max(threadsAtMost, ThreadsOfThisProcess());
    }
  }
  // No thread per run: at most the short-lived one that entered the
  // namespace, and one more for slack.
  EXPECT_LE(threadsAtMost, threadsBefore + 2);
  int wrong = 0;
  for (int i = 0; i < kRuns; ++i) {
    const std::string& destination = destinations[i % destinations.size()];
    const std::string family = destination.find(':') == std::string::npos ? "4" : "6";
    bool right = HopHostsOf(reports[i]) == RealHops(family, destination);
    for (const IcmpHop& hop : reports[i].Hops) right = right && hop.Loss == 0.0f && hop.Snt == 2;
    if (!right && ++wrong <= 5) ADD_FAILURE() << "run " << i << " to " << destination;
  }
  EXPECT_EQ(wrong, 0);
}

// A source address that goes away while runs use its socket: its runs lose
// their probes, runs from other sources go on, and once the address is back
// a run from it measures again.
TEST_F(SharedProbeNetnsTest, SourceAddressRemovedAndRestored) {
  const std::string source = Addr("SRC4_2");
  ASSERT_EQ(HopHostsOf(Measure(source, Addr("DST4"), RunOptions(30, 2000, 1))), RealHops("4", Addr("DST4")));

  ASSERT_TRUE(IpInSource({"addr", "del", source + "/24", "dev", "east"}));
  MtrResult gone = Measure(source, Addr("DST4"), RunOptions(5, 300, 1));
  MtrResult other = Measure("", Addr("DST4"), RunOptions(30, 2000, 1));
  ASSERT_TRUE(IpInSource({"addr", "add", source + "/24", "dev", "east"}));

  EXPECT_EQ(HopHostsOf(gone), std::vector<std::string>(4, "???"));
  EXPECT_EQ(HopHostsOf(other), RealHops("4", Addr("DST4")));
  EXPECT_EQ(HopHostsOf(Measure(source, Addr("DST4"), RunOptions(30, 2000, 1))), RealHops("4", Addr("DST4")));
}

// A source that is no address of this host never gets a socket: every probe
// fails at once, with no wait for its timeout.
TEST_F(SharedProbeNetnsTest, SourceThatIsNotLocalLosesEveryProbe) {
  for (const std::string& source : {std::string("192.0.2.99"), std::string("2001:db8:ffff::99"), Addr("SRC6_2")}) {
    SCOPED_TRACE(source);
    MtrResult result = Measure(source, Addr("DST4"), RunOptions(4, 60000, 2));
    EXPECT_EQ(HopHostsOf(result), std::vector<std::string>(3, "???"));
    EXPECT_EQ(result.SrcAddress, source);
  }
}

// Runs started from a thread in the source host's namespace, whose reports
// come back on the engine's thread; the state outlives a test that gave up
// waiting.
class Batch {
 public:
  void Start(const std::string& source, const std::string& destination, MtrOptions options) {
    std::shared_ptr<State> state = state_;
    size_t index;
    {
      std::lock_guard<std::mutex> guard(state->mutex);
      index = state->reports.size();
      state->reports.emplace_back();
    }
    ASSERT_TRUE(StartSharedRun(source, destination, options, [state, index](MtrResult report) {
                  std::lock_guard<std::mutex> guard(state->mutex);
                  state->reports[index] = std::move(report);
                  ++state->done;
                  state->finished.notify_all();
                }).ok());
  }
  // True once every run started has its report, false when `limit` passed.
  bool WaitAll(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->finished.wait_for(lock, limit, [&] { return state_->done == state_->reports.size(); });
  }
  MtrResult Report(size_t index) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->reports[index];
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<MtrResult> reports;
    size_t done = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A finished run leaves the timers of the probes it sent. The next run that
// is given the same identifier must still wait its own timeout for a probe
// without answer: a timer of the finished run must not expire it early.
TEST_F(SharedProbeNetnsTest, FinishedRunsTimerDoesNotExpireTheNextRunOnItsIdentifier) {
  TaskIdPool& pool = ProcessTaskIds();
  // Earlier runs give their identifiers back on the engine's thread.
  for (int i = 0; i < 500 && pool.InUse() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(pool.InUse(), 0u);
  // Every identifier but one held: both runs get that one.
  std::vector<TaskIdLease> held;
  while (pool.InUse() < 65535) held.push_back(pool.Acquire());

  // Answered at once: its four timers are left, 1.5 s ahead.
  ASSERT_EQ(HopHostsOf(Measure("", Addr("DST4"), RunOptions(30, 1500, 1))), RealHops("4", Addr("DST4")));
  // r1 has no route there: its destination unreachable answers no probe,
  // so the one probe waits its 6 s.
  const auto start = std::chrono::steady_clock::now();
  MtrResult next = Measure("", Addr("UNROUTED4"), RunOptions(2, 6000, 1));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(HopHostsOf(next), std::vector<std::string>{"???"});
  // Well below the timeout would be the finished run's timer.
  EXPECT_GE(took, std::chrono::milliseconds(5000));
}

// A finished run's report waits for others' only a short while: with
// another run's probe still waiting out its timeout, it comes all the same,
// long before that run ends.
TEST_F(SharedProbeNetnsTest, ReportComesWhileAnotherRunStillWaits) {
  using Clock = std::chrono::steady_clock;
  struct Finished {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Clock::time_point> answered, waiting;
  };
  auto finished = std::make_shared<Finished>();
  auto note = [finished](std::optional<Clock::time_point> Finished::*which) {
    return [finished, which](MtrResult) {
      std::lock_guard<std::mutex> guard(finished->mutex);
      (*finished).*which = Clock::now();
      finished->changed.notify_all();
    };
  };
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(
      net_->InSource([&] {
            // r1 answers no probe towards it: the one probe waits its 4 s.
            ASSERT_TRUE(StartSharedRun("", Addr("UNROUTED4"), RunOptions(2, 4000, 1), note(&Finished::waiting)).ok());
            ASSERT_TRUE(StartSharedRun("", Addr("DST4"), RunOptions(30, 2000, 1), note(&Finished::answered)).ok());
          })
          .ok());
  std::unique_lock<std::mutex> lock(finished->mutex);
  finished->changed.wait_for(lock, std::chrono::seconds(10), [&] { return finished->answered.has_value(); });
  ASSERT_TRUE(finished->answered.has_value());
  EXPECT_LT(*finished->answered - start, std::chrono::milliseconds(2000));
  EXPECT_FALSE(finished->waiting.has_value());
  // No run outlives the test.
  finished->changed.wait_for(lock, std::chrono::seconds(10), [&] { return finished->waiting.has_value(); });
  EXPECT_TRUE(finished->waiting.has_value());
}

// Probes stuck behind a full send buffer (the egress towards the routers
// held by a queue that lets a packet out every few seconds) wait for room
// in the loop's poll: runs on other sockets, here to the host's own
// addresses, are sent and read meanwhile, and the stuck probes end at their
// deadline.
TEST_F(SharedProbeNetnsTest, FullSendBufferHoldsUpOnlyItsOwnSocket) {
  const std::string stuck = Addr("SRC4_2");
  ASSERT_EQ(HopHostsOf(Measure(stuck, Addr("DST4"), RunOptions(30, 2000, 1))), RealHops("4", Addr("DST4")));
  ASSERT_TRUE(InSourceRun("tc", {"qdisc", "replace", "dev", "east", "root", "tbf", "rate", "1kbit", "burst", "1600",
                                 "limit", "100000000"}));
  struct Cleanup {
    ~Cleanup() { InSourceRun("tc", {"qdisc", "del", "dev", "east", "root"}); }
  } cleanup;

  // Far more requests than a default send buffer holds.
  constexpr int kStuck = 1500;
  Batch stuckRuns;
  Batch others;
  ASSERT_TRUE(net_->InSource([&] {
                    for (int i = 0; i < kStuck; ++i) stuckRuns.Start(stuck, Addr("DST4"), RunOptions(2, 10000, 1));
                  })
                  .ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(net_->InSource([&] {
                    others.Start("", Addr("SRC4"), RunOptions(30, 4000, 2));
                    others.Start("", Addr("SRC6"), RunOptions(30, 4000, 2));
                  })
                  .ok());
  // Sent and answered in milliseconds; a loop held by the stuck sends would
  // take their timeout at least once.
  ASSERT_TRUE(others.WaitAll(std::chrono::milliseconds(6000)));
  EXPECT_EQ(HopHostsOf(others.Report(0)), std::vector<std::string>{Addr("SRC4")});
  EXPECT_EQ(HopHostsOf(others.Report(1)), std::vector<std::string>{Addr("SRC6")});
  ASSERT_TRUE(stuckRuns.WaitAll(std::chrono::milliseconds(60000)));
  int lost = 0;
  for (int i = 0; i < kStuck; ++i) lost += HopHostsOf(stuckRuns.Report(i)) == std::vector<std::string>{"???"};
  EXPECT_GT(lost, 0);
}

// Echo replies to nobody's probe, sent at the source host's address as fast
// as a thread can, until destroyed.
class EchoReplyFlood {
 public:
  EchoReplyFlood(const std::string& namespace_name, const std::string& target) {
    thread_ = std::thread([this, namespace_name, target] {
      if (!EnterNetworkNamespace(namespace_name).ok()) return;
      UniqueFd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
      if (!fd.valid()) return;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      ::inet_pton(AF_INET, target.c_str(), &to.sin_addr);
      // Batches of replies in one call: the kernel's delivery is the cost,
      // as it is the reader's.
      constexpr size_t kBatch = 64;
      std::array<std::array<uint8_t, 64>, kBatch> replies{};
      std::array<iovec, kBatch> data{};
      std::array<mmsghdr, kBatch> messages{};
      uint16_t n = 0;
      for (size_t i = 0; i < kBatch; ++i) {
        data[i] = iovec{replies[i].data(), replies[i].size()};
        messages[i].msg_hdr.msg_name = &to;
        messages[i].msg_hdr.msg_namelen = sizeof to;
        messages[i].msg_hdr.msg_iov = &data[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      while (!stop_.load()) {
        for (auto& reply : replies) {
          ++n;
          reply[0] = ICMP_ECHOREPLY;
          reply[4] = static_cast<uint8_t>(n >> 8);
          reply[5] = static_cast<uint8_t>(n);
          reply[2] = reply[3] = 0;
          uint32_t sum = 0;
          for (size_t i = 0; i < reply.size(); i += 2) sum += (reply[i] << 8) | reply[i + 1];
          while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
          reply[2] = static_cast<uint8_t>(~sum >> 8);
          reply[3] = static_cast<uint8_t>(~sum);
        }
        const int sent = ::sendmmsg(fd.get(), messages.data(), kBatch, 0);
        if (sent > 0) sent_.fetch_add(sent);
      }
    });
  }
  ~EchoReplyFlood() {
    stop_.store(true);
    thread_.join();
  }
  long long sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long long> sent_{0};
  std::thread thread_;
};

// A flood of ICMP on the engine's socket, more than it can read: probes
// still go out and still expire at their deadline (their answers may well
// be lost in the flood).
TEST_F(SharedProbeNetnsTest, FloodOfIcmpLeavesTimeToSendAndExpire) {
  ASSERT_EQ(HopHostsOf(Measure("", Addr("DST4"), RunOptions(30, 2000, 1))), RealHops("4", Addr("DST4")));
  std::vector<std::unique_ptr<EchoReplyFlood>> floods;
  for (int i = 0; i < 2; ++i) floods.push_back(std::make_unique<EchoReplyFlood>(net_->Namespace("src"), Addr("SRC4")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Batch runs;
  ASSERT_TRUE(net_->InSource([&] {
                    for (int i = 0; i < 4; ++i) runs.Start("", Addr("UNROUTED4"), RunOptions(4, 500, 2));
                  })
                  .ok());
  // Six probes of at most half a second each.
  const bool finished = runs.WaitAll(std::chrono::milliseconds(30000));
  long long flooded = 0;
  for (auto& flood : floods) flooded += flood->sent();
  floods.clear();
  ASSERT_GT(flooded, 0);
  ASSERT_TRUE(finished) << flooded << " echo replies sent";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(runs.Report(i).Hops.size(), 3u);
}

// A batch on a real socket: every message leaves with its own hop limit
// (and source, where it names one) and comes back with its own transmit
// stamp, in the order they left, the
// count going on from batch to batch; one read takes many answers, each
// with its receive stamp.
TEST_F(SharedProbeNetnsTest, BatchOnARealSocketStampsEveryMessage) {
  ASSERT_TRUE(net_->InSource([&] {
    Result<ProbeSocket> opened = ProbeSocket::Open(IcmpVersion::kV6, Addr("SRC6"), ProbeSocket::Use::kShared);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    RawSharedSocket socket(std::move(opened.value()));
    const IpAddress destination = *ParseIpAddress(Addr("DST6"));
    std::vector<std::vector<uint8_t>> requests;
    for (uint16_t sequence = 0; sequence < 72; ++sequence) {
      // Echo requests; the kernel fills in an ICMPv6 checksum.
      requests.push_back({128, 0, 0, 0, 0x7e, 0x57, static_cast<uint8_t>(sequence >> 8),
                          static_cast<uint8_t>(sequence), 1, 2, 3, 4});
    }
    size_t answers = 0;
    for (const auto& [from, count] : std::vector<std::pair<size_t, size_t>>{{0, 64}, {64, 8}}) {
      std::vector<OutgoingProbe> probes;
      for (size_t i = from; i < from + count; ++i) {
        // Every other message also names its source, as a tcp or udp
        // flow's do: both kinds go in one batch.
        std::optional<IpAddress> source;
        if (i % 2 == 1) source = ParseIpAddress(Addr("SRC6"));
        probes.push_back(OutgoingProbe{requests[i], destination, 1 + static_cast<int64_t>(i % 4), source});
      }
      BatchSent sent;
      socket.TrySendBatch(probes, sent);
      ASSERT_FALSE(sent.failed.has_value()) << sent.failed->message();
      ASSERT_EQ(sent.departed.size(), count);
      for (size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(sent.departed[i].stamp.has_value()) << "message " << from + i;
        EXPECT_GE(*sent.departed[i].stamp, sent.departed[i].before_send.real) << "message " << from + i;
        if (i > 0) {
          EXPECT_GT(*sent.departed[i].stamp, *sent.departed[i - 1].stamp) << "message " << from + i;
        }
      }
      // Every probe is answered: hops 1 to 3 by time exceeded, hop 4 by dst.
      std::vector<uint8_t> buffers(64 * 1500);
      std::vector<ProbeSocket::Received> received(64);
      size_t batch_answers = 0;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (batch_answers < count && std::chrono::steady_clock::now() < give_up) {
        Result<size_t> read = socket.ReceiveBatch(buffers, 1500, received);
        ASSERT_TRUE(read.ok()) << read.error().message();
        for (size_t i = 0; i < read.value(); ++i) {
          EXPECT_TRUE(received[i].stamp.has_value());
          if (received[i].stamp) {
            EXPECT_GE(*received[i].stamp, *sent.departed[0].stamp);
          }
        }
        batch_answers += read.value();
        if (read.value() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(batch_answers, count);
      answers += batch_answers;
    }
    EXPECT_EQ(answers, 72u);
  }).ok());
}

}  // namespace
