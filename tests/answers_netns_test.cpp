// labels: netns;concurrency
// Answers that come late or come forged, in the real test network
// (scripts/testnet), on both probe engines: a router that answers after the
// probe's deadline, and a host that sends echo replies from the
// destination's address for many identifiers. Each answer counts only for
// the probe that caused it, so neither shifts or shortens a report. Needs
// root.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <deque>
#include <latch>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "packet/icmp_packet.h"
#include "packet/ip_address.h"
#include "per_probe/mtr.h"
#include "probing/task_id.h"
#include "shared_engine/shared_probe_engine.h"
#include "support/mtr_run_helpers.h"
#include "support/subprocess.h"
#include "support/testnet.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

enum class Engine { kPerProbe, kShared };

std::string EngineName(Engine engine) { return engine == Engine::kShared ? "Shared" : "PerProbe"; }
void PrintTo(Engine engine, std::ostream* out) { *out << EngineName(engine); }

// A socket address for `text` (IPv4 or IPv6), port 0.
sockaddr_storage SocketAddress(const std::string& text, socklen_t& length) {
  sockaddr_storage storage{};
  const IpAddress address = *ParseIpAddress(text);
  if (address.family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_addr = address.v4;
    length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = address.v6;
    length = sizeof(sockaddr_in6);
  }
  return storage;
}

// A raw ICMP (ICMPv6) socket of the calling thread's namespace bound to
// `source`; invalid when that fails. The kernel fills in ICMPv6 checksums.
UniqueFd RawIcmpSocket(const std::string& source) {
  const bool v4 = source.find(':') == std::string::npos;
  UniqueFd fd(socket(v4 ? AF_INET : AF_INET6, SOCK_RAW | SOCK_CLOEXEC, v4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6)));
  if (!fd.valid()) return fd;
  socklen_t length = 0;
  const sockaddr_storage bound = SocketAddress(source, length);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&bound), length) != 0) return UniqueFd();
  return fd;
}

void PutChecksum(Bytes& message) {
  message[2] = message[3] = 0;
  const uint16_t checksum = InternetChecksum(message);
  message[2] = static_cast<uint8_t>(checksum >> 8);
  message[3] = static_cast<uint8_t>(checksum);
}

// Router `router` of the test network answers the probes that expire there
// `delay` late, as routers whose ICMP takes the slow path do. The kernel's
// own answer is dropped (nftables, before routing), the expiring echo
// requests are read from an AF_PACKET socket on the router's interface
// towards the source (which sees them before netfilter), and each gets its
// time-exceeded message, quoting it, from the router's address on that
// interface once the delay is over. The rules go with the testnet's
// "clear".
class LateRouter {
 public:
  LateRouter(const TestNet& net, int router, std::chrono::milliseconds delay)
      : net_(net), host_("r" + std::to_string(router)), delay_(delay) {
    const std::string hop = "HOP" + std::to_string(router);
    address4_ = net.Addr(hop + "_4");
    address6_ = net.Addr(hop + "_6");
  }
  ~LateRouter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Drops the kernel's answers and starts answering late; fails with the
  // reason when either cannot be done.
  Status Start() {
    for (const std::string& command :
         {std::string("add table inet testnet_fault"),
          std::string("add chain inet testnet_fault prerouting { type filter hook prerouting priority -10 ; "
                      "policy accept ; }"),
          std::string("add rule inet testnet_fault prerouting ip ttl 1 meta l4proto icmp drop"),
          std::string("add rule inet testnet_fault prerouting ip6 hoplimit 1 meta l4proto ipv6-icmp drop")}) {
      SubprocessOptions nft;
      nft.argv = net_.ExecArgv(host_, {"nft", command});
      Result<SubprocessResult> run = RunSubprocess(nft);
      if (!run.ok()) return run.error();
      if (!run.value().ExitedWith(0)) return Error("nft " + command + ": " + run.value().stderrText);
    }
    std::latch ready(1);
    thread_ = std::thread([this, &ready] { Serve(ready); });
    ready.wait();
    return started_;
  }

  int answered() const { return answered_.load(); }

 private:
  struct Due {
    Clock::time_point at;
    Bytes datagram;  // the expired one, from its IP header on
  };

  void Serve(std::latch& ready) {
    started_ = EnterNetworkNamespace(net_.Namespace(host_));
    UniqueFd packets, raw4, raw6;
    if (started_.ok()) {
      packets = UniqueFd(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)));
      raw4 = RawIcmpSocket(address4_);
      raw6 = RawIcmpSocket(address6_);
      sockaddr_ll link{};
      link.sll_family = AF_PACKET;
      link.sll_protocol = htons(ETH_P_ALL);
      link.sll_ifindex = static_cast<int>(if_nametoindex("west"));
      if (!packets.valid() || !raw4.valid() || !raw6.valid() || link.sll_ifindex == 0 ||
          bind(packets.get(), reinterpret_cast<const sockaddr*>(&link), sizeof link) != 0) {
        started_ = Error("late router: sockets: " + std::string(strerror(errno)));
      }
    }
    ready.count_down();
    if (!started_.ok()) return;

    std::deque<Due> due;
    uint8_t buffer[2048];
    while (!stop_) {
      while (!due.empty() && due.front().at <= Clock::now()) {
        Answer(due.front().datagram, raw4.get(), raw6.get());
        due.pop_front();
      }
      pollfd readable{packets.get(), POLLIN, 0};
      if (poll(&readable, 1, 5) <= 0) continue;
      sockaddr_ll from{};
      socklen_t length = sizeof from;
      const ssize_t n =
          recvfrom(packets.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      Bytes datagram(buffer, buffer + n);
      if (ExpiresHere(datagram)) due.push_back(Due{Clock::now() + delay_, std::move(datagram)});
    }
  }

  // An echo request whose TTL (hop limit) runs out at this router.
  static bool ExpiresHere(const Bytes& d) {
    if (d.size() >= 28 && d[0] >> 4 == 4) {
      const size_t header = static_cast<size_t>(d[0] & 0x0f) * 4;
      return d[8] == 1 && d[9] == IPPROTO_ICMP && d.size() > header && d[header] == icmp_type::kEchoRequest4;
    }
    return d.size() >= 48 && d[0] >> 4 == 6 && d[6] == IPPROTO_ICMPV6 && d[7] == 1 &&
           d[40] == icmp_type::kEchoRequest6;
  }

  // The time-exceeded message quoting `datagram`, to its source.
  void Answer(const Bytes& datagram, int raw4, int raw6) {
    const bool v4 = datagram[0] >> 4 == 4;
    Bytes message = {v4 ? icmp_type::kTimeExceeded4 : icmp_type::kTimeExceeded6, 0, 0, 0, 0, 0, 0, 0};
    message.insert(message.end(), datagram.begin(), datagram.end());
    char source[INET6_ADDRSTRLEN] = {};
    inet_ntop(v4 ? AF_INET : AF_INET6, datagram.data() + (v4 ? 12 : 8), source, sizeof source);
    socklen_t length = 0;
    const sockaddr_storage to = SocketAddress(source, length);
    if (v4) PutChecksum(message);
    if (sendto(v4 ? raw4 : raw6, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               length) == static_cast<ssize_t>(message.size())) {
      ++answered_;
    }
  }

  const TestNet& net_;
  const std::string host_;
  const std::chrono::milliseconds delay_;
  std::string address4_, address6_;
  Status started_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// From the destination host, echo replies to the source for every
// identifier in [first, first + count), each carrying sequence 0 and the
// payload 00 00 00 00 78, from the destination's own
// addresses, over and over until destroyed: what anyone who can send ICMP
// to the node could do to cut its measurements short.
class EchoReplyForger {
 public:
  EchoReplyForger(const TestNet& net, uint16_t first, int count) {
    std::latch ready(1);
    thread_ = std::thread([this, &net, first, count, &ready] {
      Status entered = EnterNetworkNamespace(net.Namespace("dst"));
      UniqueFd raw4 = entered.ok() ? RawIcmpSocket(net.Addr("DST4")) : UniqueFd();
      UniqueFd raw6 = entered.ok() ? RawIcmpSocket(net.Addr("DST6")) : UniqueFd();
      ok_ = raw4.valid() && raw6.valid();
      ready.count_down();
      if (!ok_) return;
      socklen_t length4 = 0, length6 = 0;
      const sockaddr_storage to4 = SocketAddress(net.Addr("SRC4"), length4);
      const sockaddr_storage to6 = SocketAddress(net.Addr("SRC6"), length6);
      const Bytes payload = {0, 0, 0, 0, 'x'};
      while (!stop_) {
        for (int i = 0; i < count; ++i) {
          const uint16_t identifier = static_cast<uint16_t>(first + i);
          Bytes reply4 = EncodeEchoRequest(IcmpVersion::kV4, identifier, 0, payload);
          reply4[0] = icmp_type::kEchoReply4;
          PutChecksum(reply4);
          Bytes reply6 = EncodeEchoRequest(IcmpVersion::kV6, identifier, 0, payload);
          reply6[0] = icmp_type::kEchoReply6;
          if (sendto(raw4.get(), reply4.data(), reply4.size(), 0, reinterpret_cast<const sockaddr*>(&to4),
                     length4) > 0) {
            ++sent_;
          }
          if (sendto(raw6.get(), reply6.data(), reply6.size(), 0, reinterpret_cast<const sockaddr*>(&to6),
                     length6) > 0) {
            ++sent_;
          }
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    ready.wait();
  }
  ~EchoReplyForger() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return ok_; }
  long sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  bool ok_ = false;
  std::thread thread_;
};

class AnswersNetnsTest : public testing::TestWithParam<Engine> {
 protected:
  static void SetUpTestSuite() { net_ = std::make_unique<TestNet>(); }
  static void TearDownTestSuite() { net_.reset(); }
  void SetUp() override {
    if (!net_->ok()) GTEST_SKIP() << net_->error();
  }
  void TearDown() override {
    if (net_->ok()) {
      ASSERT_TRUE(net_->Script({"clear"}).ok());
    }
  }

  static std::string Addr(const std::string& key) { return net_->Addr(key); }

  MtrResult Measure(const std::string& destination, MtrOptions options) {
    MtrResult result;
    EXPECT_TRUE(net_->InSource([&] {
                      result = GetParam() == Engine::kShared ? RunMtrOnSharedSockets("", destination, options)
                                                             : RunMtr("", destination, options);
                    })
                    .ok());
    return result;
  }

  static std::unique_ptr<TestNet> net_;
};

std::unique_ptr<TestNet> AnswersNetnsTest::net_;

INSTANTIATE_TEST_SUITE_P(Engines, AnswersNetnsTest, testing::Values(Engine::kPerProbe, Engine::kShared),
                         [](const testing::TestParamInfo<Engine>& info) { return EngineName(info.param); });

// Router 2 answers 300 ms after the probe's 200 ms deadline. Its answers
// come while a later probe of the run waits: they must not count for it,
// so TTL 2 reads all lost and TTL 3 still names router 3.
TEST_P(AnswersNetnsTest, LateRouterAnswersAreLostProbesNotTheNextProbesAnswers) {
  LateRouter late(*net_, 2, 300ms);
  Status started = late.Start();
  ASSERT_TRUE(started.ok()) << started.message();
  for (const std::string family : {"4", "6"}) {
    SCOPED_TRACE("IPv" + family);
    const int answered_before = late.answered();
    MtrResult result = Measure(Addr("DST" + family), RunOptions(30, 200, 4));
    EXPECT_EQ(HopHostsOf(result), (std::vector<std::string>{Addr("HOP1_" + family), "???", Addr("HOP3_" + family),
                                                           Addr("DST" + family)}));
    ASSERT_EQ(result.Hops.size(), 4u);
    EXPECT_FALSE(result.Hops[1].Success);
    EXPECT_EQ(result.Hops[1].Loss, 100.0f);
    EXPECT_EQ(result.Hops[1].BestTime + result.Hops[1].WrstTime + result.Hops[1].LastTime, 0);
    for (size_t i : {0u, 2u, 3u}) {
      EXPECT_EQ(result.Hops[i].Loss, 0.0f) << "TTL " << i + 1;
      // Answers here take well under a millisecond; a late one taken for
      // this probe would show its wait.
      EXPECT_LT(result.Hops[i].WrstTime, 100'000'000) << "TTL " << i + 1;
    }
    // The late answers were sent, most while the run was still going.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(late.answered() - answered_before, 4);
  }
}

// Echo replies forged from the destination's address, with the payload a
// probe of sequence 0 carries, for the identifiers the next runs will get.
// Router 2 stays silent, so the probes at TTL 2 wait their whole timeout
// with the forgeries pouring in. The reports stay right. (A probe whose
// sequence happens to be 0 would take a forgery: once in 65536.)
TEST_P(AnswersNetnsTest, ForgedEchoRepliesDoNotEndTheRun) {
  ASSERT_TRUE(net_->Script({"silent-hop", "2"}).ok());
  uint16_t next_identifier;
  {
    // The pool hands values out round-robin: the next runs get the ones
    // after this.
    TaskIdLease peek = ProcessTaskIds().Acquire();
    next_identifier = static_cast<uint16_t>(peek.value() + 1);
  }
  EchoReplyForger forger(*net_, next_identifier, 96);
  ASSERT_TRUE(forger.ok());
  for (const std::string family : {"4", "6"}) {
    SCOPED_TRACE("IPv" + family);
    MtrResult result = Measure(Addr("DST" + family), RunOptions(30, 300, 4));
    EXPECT_EQ(HopHostsOf(result), (std::vector<std::string>{Addr("HOP1_" + family), "???", Addr("HOP3_" + family),
                                                           Addr("DST" + family)}));
    ASSERT_EQ(result.Hops.size(), 4u);
    EXPECT_EQ(result.Hops[1].Loss, 100.0f);
    EXPECT_EQ(result.Hops[3].Loss, 0.0f);
  }
  EXPECT_GT(forger.sent(), 1000);
}

}  // namespace
