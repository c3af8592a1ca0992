// labels: netns;concurrency
// Probe pacing on the wire, for both engines: runs started together send at
// the rate and no faster, and a probe's wait for its slot costs it none of
// its timeout. The requests are taken from the source host's interface as
// they leave, with the kernel's stamps, so the spacing is the packets' own.
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "per_probe/mtr.h"
#include "probing/probe_pacer.h"
#include "shared_engine/shared_probe_engine.h"
#include "support/mtr_run_helpers.h"
#include "support/testnet.h"

namespace {

using namespace std::chrono_literals;

// Every IPv4 echo request that leaves the source host, by its kernel stamp.
class LeavingRequests {
 public:
  LeavingRequests() : fd_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL))) {
    const int on = 1;
    const int buffer = 4 << 20;
    if (fd_.valid()) {
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    }
  }
  bool ok() const { return fd_.valid(); }

  // The stamps of the requests captured so far, in order.
  std::vector<std::chrono::nanoseconds> Take() {
    std::vector<std::chrono::nanoseconds> stamps;
    for (;;) {
      uint8_t packet[2048];
      alignas(cmsghdr) char control[256];
      sockaddr_ll from{};
      iovec vector{packet, sizeof packet};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &vector;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t length = ::recvmsg(fd_.get(), &message, 0);
      if (length < 0) return stamps;
      if (from.sll_pkttype != PACKET_OUTGOING || ntohs(from.sll_protocol) != ETH_P_IP) continue;
      if (length < 28 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_ICMP) continue;
      const size_t header = static_cast<size_t>(packet[0] & 0x0f) * 4;
      if (static_cast<size_t>(length) < header + 8 || packet[header] != ICMP_ECHO) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec stamp{};
          std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
          stamps.push_back(std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec));
        }
      }
    }
  }

 private:
  UniqueFd fd_;
};

enum class PacedEngine { kPerProbe, kShared };

class ProbePacingNetnsTest : public testing::TestWithParam<PacedEngine> {
 protected:
  static void SetUpTestSuite() { net_ = std::make_unique<TestNet>(); }
  static void TearDownTestSuite() { net_.reset(); }
  void SetUp() override {
    if (!net_->ok()) GTEST_SKIP() << net_->error();
  }
  void TearDown() override { ProcessProbePacer().SetRate(0); }

  // `runs` runs to the destination at once, on the engine under test.
  static std::vector<MtrResult> RunTogether(int runs, MtrOptions options) {
    std::vector<std::future<MtrResult>> finished;
    for (int i = 0; i < runs; ++i) {
      finished.push_back(std::async(std::launch::async, [options]() mutable {
        return GetParam() == PacedEngine::kShared ? RunMtrOnSharedSockets("", net_->Addr("DST4"), options)
                                             : RunMtr("", net_->Addr("DST4"), options);
      }));
    }
    std::vector<MtrResult> results;
    for (auto& one : finished) results.push_back(one.get());
    return results;
  }

  static std::unique_ptr<TestNet> net_;
};

std::unique_ptr<TestNet> ProbePacingNetnsTest::net_;

// Ten runs of two rounds over four TTLs (max_hops 5) send exactly 80
// requests. At 40 a second they need at least 79 gaps of 25 ms; started
// together without a rate they would all be out in a fraction of that.
TEST_P(ProbePacingNetnsTest, RunsTogetherSendAtTheRate) {
  constexpr int kRuns = 10;
  constexpr int64_t kRate = 40;
  constexpr size_t kProbes = kRuns * 2 * 4;
  constexpr auto kGap = std::chrono::nanoseconds(1s) / kRate;
  std::vector<std::chrono::nanoseconds> stamps;
  std::vector<MtrResult> results;
  std::chrono::steady_clock::duration took{};
  ASSERT_TRUE(net_->InSource([&] {
                    LeavingRequests capture;
                    ASSERT_TRUE(capture.ok());
                    ProcessProbePacer().SetRate(kRate);
                    const auto start = std::chrono::steady_clock::now();
                    results = RunTogether(kRuns, RunOptions(5, 1000, 2));
                    took = std::chrono::steady_clock::now() - start;
                    stamps = capture.Take();
                  })
                  .ok());
  ASSERT_EQ(results.size(), static_cast<size_t>(kRuns));
  for (const MtrResult& result : results) {
    EXPECT_EQ(result.ProbesSent, 8);
    ASSERT_FALSE(result.Hops.empty());
  }
  ASSERT_EQ(stamps.size(), kProbes);
  EXPECT_GE(took, (kProbes - 1) * kGap);
  EXPECT_LT(took, 60s);
  std::sort(stamps.begin(), stamps.end());
  // Generous: a thread that wakes late sends late, next to the one after it,
  // so two sends may come close; but no quarter second ever holds much more
  // than its ten slots. Unpaced, all 80 leave within milliseconds.
  constexpr auto kWindow = 250ms;
  constexpr size_t kMostInWindow = 20;
  size_t crowded = 0;
  for (size_t first = 0, last = 0; first < stamps.size(); ++first) {
    while (last < stamps.size() && stamps[last] - stamps[first] < kWindow) ++last;
    crowded = std::max(crowded, last - first);
  }
  EXPECT_LE(crowded, kMostInWindow) << "requests within a quarter second";
}

// A probe waits for its slot far longer than its timeout (six runs share
// eight slots a second; the timeout is 200 ms), yet every destination
// answers in time: the timeout counts from the probe's real send, and the
// answer is taken as soon as it comes, whatever waits for a slot meanwhile.
TEST_P(ProbePacingNetnsTest, TimeoutCountsFromTheSendNotFromTheWait) {
  constexpr int kRuns = 6;
  std::vector<MtrResult> results;
  ASSERT_TRUE(net_->InSource([&] {
                    ProcessProbePacer().SetRate(8);
                    results = RunTogether(kRuns, RunOptions(5, 200, 1));
                  })
                  .ok());
  ASSERT_EQ(results.size(), static_cast<size_t>(kRuns));
  for (const MtrResult& result : results) {
    ASSERT_EQ(result.Hops.size(), 4u);
    EXPECT_EQ(result.Hops.back().Host, net_->Addr("DST4"));
    EXPECT_EQ(result.Hops.back().Loss, 0.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ProbePacingNetnsTest, testing::Values(PacedEngine::kPerProbe, PacedEngine::kShared),
                         [](const auto& info) { return info.param == PacedEngine::kShared ? "Shared" : "PerProbe"; });

}  // namespace
