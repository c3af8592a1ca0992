// labels: netns
// udp runs toward a real service on the test network's destination
// (scripts/testnet: src - r1 - r2 - r3 - dst, the destination at TTL 4,
// router 1 silent). The service answers over UDP, so its datagrams carry
// nothing of the probe that made it answer: one that answers twice, or too
// late, or two runs of one flow at once must not make a probe count a
// datagram it did not cause. Both engines, IPv4 and IPv6. Needs root.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <deque>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "packet/ip_address.h"
#include "per_probe/mtr.h"
#include "run/types.h"
#include "shared_engine/shared_probe_engine.h"
#include "support/router_limits.h"
#include "support/testnet.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kServicePort = 7777;
constexpr int64_t kTimeoutMs = 300;
constexpr int64_t kMaxHops = 6;  // TTL 1..5
constexpr int64_t kRounds = 2;

// How the service answers each datagram it receives: once after each of
// `delays`, and only every `every`-th datagram.
struct Behaviour {
  std::vector<std::chrono::milliseconds> delays;
  int every = 1;
};

// A UDP service on the destination, IPv4 and IPv6, on its own thread in the
// destination's namespace; it counts the answers it sent.
class UdpService {
 public:
  UdpService(const TestNet& net, Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    std::latch ready(1);
    thread_ = std::thread([this, &net, &ready] { Serve(net, ready); });
    ready.wait();
  }
  ~UdpService() {
    stop_ = true;
    thread_.join();
  }
  const Status& started() const { return started_; }
  int answers() const { return answers_; }

 private:
  struct Due {
    Clock::time_point at;
    int fd;
    sockaddr_storage peer;
    socklen_t length;
  };

  static UniqueFd Bound(int family) {
    UniqueFd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET6) {
      int only = 1;
      setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(kServicePort);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_port = htons(kServicePort);
      length = sizeof *a;
    }
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return {};
    return fd;
  }

  void Serve(const TestNet& net, std::latch& ready) {
    started_ = EnterNetworkNamespace(net.Namespace("dst"));
    UniqueFd v4, v6;
    if (started_.ok()) {
      v4 = Bound(AF_INET);
      v6 = Bound(AF_INET6);
      if (!v4.valid() || !v6.valid()) started_ = Error("udp service: cannot bind port 7777");
    }
    ready.count_down();
    if (!started_.ok()) return;
    std::deque<Due> due;
    int received = 0;
    while (!stop_) {
      while (!due.empty() && due.front().at <= Clock::now()) {
        const Due& next = due.front();
        const char answer[] = "answer";
        if (sendto(next.fd, answer, sizeof answer, 0, reinterpret_cast<const sockaddr*>(&next.peer), next.length) > 0) {
          ++answers_;
        }
        due.pop_front();
      }
      pollfd readable[2] = {{v4.get(), POLLIN, 0}, {v6.get(), POLLIN, 0}};
      if (poll(readable, 2, 1) <= 0) continue;
      for (const pollfd& r : readable) {
        if (!(r.revents & POLLIN)) continue;
        char buffer[1500];
        Due entry{Clock::now(), r.fd, {}, sizeof(sockaddr_storage)};
        if (recvfrom(r.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&entry.peer), &entry.length) < 0) {
          continue;
        }
        if (received++ % behaviour_.every != 0) continue;
        const Clock::time_point now = Clock::now();
        for (auto delay : behaviour_.delays) {
          entry.at = now + delay;
          due.push_back(entry);
        }
        std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
      }
    }
  }

  const Behaviour behaviour_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answers_{0};
  Status started_;
  std::thread thread_;
};

struct Param {
  bool shared;
  bool v6;
};

std::string NameOf(const Param& p) { return std::string(p.shared ? "Shared" : "PerProbe") + (p.v6 ? "_v6" : "_v4"); }
std::string ParamName(const testing::TestParamInfo<Param>& info) { return NameOf(info.param); }
void PrintTo(const Param& p, std::ostream* os) { *os << NameOf(p); }

class UdpServiceNetnsTest : public testing::TestWithParam<Param> {
 protected:
  static void SetUpTestSuite() {
    net_ = std::make_unique<TestNet>();
    if (!net_->ok()) return;
    status_ = LiftIcmpLimits(*net_);
    if (status_.ok()) status_ = net_->Script({"silent-hop", "1"}).status();
  }
  static void TearDownTestSuite() { net_.reset(); }
  void SetUp() override {
    if (!net_->ok()) GTEST_SKIP() << net_->error();
    ASSERT_TRUE(status_.ok()) << status_.message();
  }

  std::string Addr(const std::string& key) const { return net_->Addr(key + (GetParam().v6 ? "6" : "4")); }
  std::string Hop(int n) const { return net_->Addr("HOP" + std::to_string(n) + (GetParam().v6 ? "_6" : "_4")); }

  MtrResult Run() const {
    MtrOptions options;
    options.SetProtocol(ProbeProtocol::kUdp);
    options.SetPort(kServicePort);
    options.SetMaxHops(kMaxHops);
    options.SetTimeoutMs(kTimeoutMs);
    options.SetSntSize(kRounds);
    const std::string destination = Addr("DST");
    return GetParam().shared ? RunMtrOnSharedSockets("", destination, options) : RunMtr("", destination, options);
  }

  // Runs `count` identical runs (one flow) at once from the source host.
  std::vector<MtrResult> RunAtOnce(int count) const {
    std::vector<MtrResult> results(count);
    EXPECT_TRUE(net_->InSource([&] {
                      std::vector<std::thread> runs;
                      for (int i = 0; i < count; ++i) runs.emplace_back([&, i] { results[i] = Run(); });
                      for (std::thread& run : runs) run.join();
                    })
                    .ok());
    return results;
  }

  static std::unique_ptr<TestNet> net_;
  static Status status_;
};

std::unique_ptr<TestNet> UdpServiceNetnsTest::net_;
Status UdpServiceNetnsTest::status_;

// Answered at once and again 100 ms later: the destination at TTL 4, every
// probe of it answered once and at once; router 1's silence stays silence.
TEST_P(UdpServiceNetnsTest, SecondDatagramCountsForNoProbe) {
  UdpService service(*net_, Behaviour{{0ms, 100ms}});
  ASSERT_TRUE(service.started().ok()) << service.started().message();
  const MtrResult result = RunAtOnce(1)[0];
  ASSERT_EQ(result.Hops.size(), 4u);
  EXPECT_EQ(result.Hops[0].Address, "???");
  EXPECT_EQ(result.Hops[1].Address, Hop(2));
  EXPECT_EQ(result.Hops[2].Address, Hop(3));
  const IcmpHop& destination = result.Hops[3];
  EXPECT_EQ(destination.Address, Addr("DST"));
  EXPECT_EQ(destination.Loss, 0.0f);
  EXPECT_LT(destination.WrstTime, std::chrono::nanoseconds(50ms).count());
}

// Answered only after 400 ms, past the 300 ms timeout: every probe that
// reached the service is lost; none counts another's late answer.
TEST_P(UdpServiceNetnsTest, LateDatagramCountsForNoProbe) {
  UdpService service(*net_, Behaviour{{400ms}});
  ASSERT_TRUE(service.started().ok()) << service.started().message();
  const MtrResult result = RunAtOnce(1)[0];
  ASSERT_EQ(result.Hops.size(), static_cast<size_t>(kMaxHops - 1));
  EXPECT_EQ(result.Hops[1].Address, Hop(2));
  EXPECT_EQ(result.Hops[2].Address, Hop(3));
  for (size_t ttl = 4; ttl <= result.Hops.size(); ++ttl) {
    SCOPED_TRACE("TTL " + std::to_string(ttl));
    EXPECT_EQ(result.Hops[ttl - 1].Address, "???");
    EXPECT_FALSE(result.Hops[ttl - 1].Success);
  }
  EXPECT_GT(service.answers(), 0);
}

// Two runs of one flow at once, a service that answers every other
// datagram after 50 ms, while both runs' probes wait: no datagram counts
// twice, so the destination's answers taken
// over both runs are at most those the service sent.
TEST_P(UdpServiceNetnsTest, RunsOfOneFlowNeverTakeOneDatagramTwice) {
  UdpService service(*net_, Behaviour{{50ms}, 2});
  ASSERT_TRUE(service.started().ok()) << service.started().message();
  const std::vector<MtrResult> results = RunAtOnce(2);
  int64_t taken = 0;
  for (const MtrResult& result : results) {
    for (const IcmpHop& hop : result.Hops) {
      if (hop.Address == Addr("DST") && hop.Success) {
        taken += static_cast<int64_t>(std::lround(hop.Snt * (100.0f - hop.Loss) / 100.0f));
      }
    }
  }
  EXPECT_LE(taken, service.answers());
}

INSTANTIATE_TEST_SUITE_P(Engines, UdpServiceNetnsTest,
                         testing::Values(Param{false, false}, Param{false, true}, Param{true, false},
                                         Param{true, true}),
                         ParamName);

}  // namespace
