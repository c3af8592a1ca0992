// labels: netns
// The built TCP SYN and UDP probes on real kernels: sent on raw sockets from
// the test network's source (scripts/testnet), they reach listeners and
// closed ports on the destination, and what comes back (SYN-ACK, RST, a UDP
// answer, port unreachable, a router's time exceeded or destination
// unreachable) is judged by the same rule an engine uses. A kernel drops a
// segment or datagram with a wrong checksum without a word, so every answer
// is also proof of the checksum. IPv4 and IPv6. Needs root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "packet/icmp_packet.h"
#include "packet/ip_address.h"
#include "packet/transport_packet.h"
#include "support/testnet.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: an answer in this network takes milliseconds.
constexpr auto kAnswerWait = 5s;

constexpr uint16_t kOpenTcpPort = 8080, kClosedTcpPort = 8081;
constexpr uint16_t kOpenUdpPort = 7007, kClosedUdpPort = 7008;

sockaddr_storage SocketAddress(const IpAddress& address, uint16_t port, socklen_t& length) {
  sockaddr_storage storage{};
  if (address.family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_addr = address.v4;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = address.v6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  }
  return storage;
}

UniqueFd BoundSocket(int family, int type, int protocol, const IpAddress& address, uint16_t port) {
  UniqueFd fd(socket(family, type | SOCK_CLOEXEC, protocol));
  if (!fd.valid()) return fd;
  const int one = 1;
  if (family == AF_INET6 && type != SOCK_RAW && setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return {};
  }
  socklen_t length = 0;
  const sockaddr_storage bound = SocketAddress(address, port, length);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&bound), length) != 0) return {};
  return fd;
}

// The destination's services: a listening TCP socket and a UDP socket, per
// family; the closed ports have nothing.
struct Services {
  UniqueFd tcp4, tcp6, udp4, udp6;
  bool ok() const { return tcp4.valid() && tcp6.valid() && udp4.valid() && udp6.valid(); }
  int Udp(bool v6) const { return v6 ? udp6.get() : udp4.get(); }
};

// The prober's raw sockets of one family, bound to its source address.
struct RawSockets {
  UniqueFd tcp, udp, icmp;
  bool ok() const { return tcp.valid() && udp.valid() && icmp.valid(); }
};

RawSockets OpenRawSockets(const IpAddress& source) {
  const int family = source.family;
  const int icmp = family == AF_INET ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  return {BoundSocket(family, SOCK_RAW, IPPROTO_TCP, source, 0), BoundSocket(family, SOCK_RAW, IPPROTO_UDP, source, 0),
          BoundSocket(family, SOCK_RAW, icmp, source, 0)};
}

struct Judged {
  TransportAnswer answer = TransportAnswer::kNone;
  std::string sender;
  ReceivedOn socket = ReceivedOn::kIcmp;
  // The same message judged for a probe of the same flow with another tag.
  TransportAnswer for_another_tag = TransportAnswer::kNone;
};

// Reads the raw sockets until a message judged other than kNone for `mark`
// comes, or the wait is over (kNone then).
Judged AwaitAnswer(const RawSockets& sockets, const TransportMark& mark, const TransportMark& another_tag) {
  const bool v4 = mark.flow.destination.family == AF_INET;
  const int transport = mark.flow.protocol == TransportProtocol::kTcp ? sockets.tcp.get() : sockets.udp.get();
  const ReceivedOn transport_kind = mark.flow.protocol == TransportProtocol::kTcp ? ReceivedOn::kTcp : ReceivedOn::kUdp;
  const Clock::time_point deadline = Clock::now() + kAnswerWait;
  while (Clock::now() < deadline) {
    pollfd fds[] = {{sockets.icmp.get(), POLLIN, 0}, {transport, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (poll(fds, 2, static_cast<int>(left.count()) + 1) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      uint8_t buffer[1500];
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      const ssize_t got = recvfrom(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                   &from_length);
      if (got <= 0) continue;
      std::optional<IpAddress> sender = SockaddrIpAddress(reinterpret_cast<sockaddr*>(&from), from_length);
      if (!sender) continue;
      std::span<const uint8_t> message(buffer, static_cast<size_t>(got));
      if (v4) {
        std::optional<std::span<const uint8_t>> stripped = StripIpv4Header(message);
        if (!stripped) continue;
        message = *stripped;
      }
      const ReceivedOn socket = i == 0 ? ReceivedOn::kIcmp : transport_kind;
      const TransportAnswer answer = ClassifyTransportAnswer(socket, message, *sender, mark);
      if (answer != TransportAnswer::kNone) {
        return {answer, FormatIpAddress(*sender), socket, ClassifyTransportAnswer(socket, message, *sender, another_tag)};
      }
    }
  }
  return {};
}

// The destination's UDP service answers one datagram, from its port back to
// where it came from; false when none came.
bool AnswerOneDatagram(int udp) {
  pollfd fd = {udp, POLLIN, 0};
  if (poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(kAnswerWait).count())) != 1) return false;
  uint8_t buffer[64];
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  if (recvfrom(udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length) < 0) return false;
  static constexpr char kAnswer[] = "answer";
  return sendto(udp, kAnswer, sizeof kAnswer, 0, reinterpret_cast<sockaddr*>(&from), from_length) > 0;
}

struct ProbeCase {
  std::string name;
  bool v6;
  TransportProtocol protocol;
  std::string destination;  // testnet address keys
  uint16_t port;
  int ttl;
  TransportAnswer expected;
  std::string answered_by;
};

std::vector<ProbeCase> Cases() {
  using enum TransportAnswer;
  const auto tcp = TransportProtocol::kTcp, udp = TransportProtocol::kUdp;
  std::vector<ProbeCase> cases;
  for (bool v6 : {false, true}) {
    const std::string v = v6 ? "v6" : "v4";
    const std::string dst = v6 ? "DST6" : "DST4", unrouted = v6 ? "UNROUTED6" : "UNROUTED4";
    const std::string hop1 = v6 ? "HOP1_6" : "HOP1_4", hop2 = v6 ? "HOP2_6" : "HOP2_4", hop3 = v6 ? "HOP3_6" : "HOP3_4";
    std::vector<ProbeCase> more = {
        {v + "_SynAckFromAnOpenPort", v6, tcp, dst, kOpenTcpPort, 64, kReached, dst},
        {v + "_RstFromAClosedPort", v6, tcp, dst, kClosedTcpPort, 64, kReached, dst},
        {v + "_SynExpiringAtRouter2", v6, tcp, dst, kOpenTcpPort, 2, kHop, hop2},
        {v + "_SynToAnUnroutedAddressRefusedByRouter1", v6, tcp, unrouted, kOpenTcpPort, 64, kRefused, hop1},
        {v + "_UdpAnswerFromAnOpenPort", v6, udp, dst, kOpenUdpPort, 64, kReached, dst},
        {v + "_PortUnreachableFromAClosedPort", v6, udp, dst, kClosedUdpPort, 64, kReached, dst},
        {v + "_UdpExpiringAtRouter3", v6, udp, dst, kClosedUdpPort, 3, kHop, hop3},
        {v + "_UdpToAnUnroutedAddressRefusedByRouter1", v6, udp, unrouted, kOpenUdpPort, 64, kRefused, hop1},
    };
    cases.insert(cases.end(), more.begin(), more.end());
  }
  return cases;
}

// The cases run in four groups (IPv4 or IPv6, TCP or UDP), each a process
// of its own under ctest, so the network goes up four times, not once a case.
struct Group {
  bool v6;
  TransportProtocol protocol;
};

std::string GroupName(const Group& group) {
  return std::string(group.v6 ? "v6" : "v4") + (group.protocol == TransportProtocol::kTcp ? "_Tcp" : "_Udp");
}
void PrintTo(const Group& group, std::ostream* os) { *os << GroupName(group); }

class TransportProbeNetnsTest : public testing::TestWithParam<Group> {
 protected:
  static void SetUpTestSuite() {
    net_ = std::make_unique<TestNet>();
    if (!net_->ok()) return;
    services_ = std::make_unique<Services>();
    const Status opened = net_->InNamespace("dst", [] {
      const IpAddress any4 = *ParseIpAddress("0.0.0.0"), any6 = *ParseIpAddress("::");
      services_->tcp4 = BoundSocket(AF_INET, SOCK_STREAM, 0, any4, kOpenTcpPort);
      services_->tcp6 = BoundSocket(AF_INET6, SOCK_STREAM, 0, any6, kOpenTcpPort);
      services_->udp4 = BoundSocket(AF_INET, SOCK_DGRAM, 0, any4, kOpenUdpPort);
      services_->udp6 = BoundSocket(AF_INET6, SOCK_DGRAM, 0, any6, kOpenUdpPort);
      for (UniqueFd* listener : {&services_->tcp4, &services_->tcp6}) {
        if (listener->valid() && listen(listener->get(), 16) != 0) listener->reset();
      }
    });
    if (!opened.ok()) services_.reset();
  }
  static void TearDownTestSuite() {
    services_.reset();
    net_.reset();
  }
  void SetUp() override {
    if (!net_->ok()) GTEST_SKIP() << net_->error();
    ASSERT_TRUE(services_ && services_->ok()) << "the destination's listeners";
  }

  // The address of a testnet key; fails the test for an unknown one.
  static IpAddress Address(const std::string& key) {
    std::optional<IpAddress> address = ParseIpAddress(net_->Addr(key));
    EXPECT_TRUE(address) << "no testnet address " << key;
    return address.value_or(IpAddress{});
  }

  static std::unique_ptr<TestNet> net_;
  static std::unique_ptr<Services> services_;

  // Sends the case's probe from `source_port` and judges what comes back.
  static void SendAndJudge(const ProbeCase& c, uint16_t source_port);
};

std::unique_ptr<TestNet> TransportProbeNetnsTest::net_;
std::unique_ptr<Services> TransportProbeNetnsTest::services_;

void TransportProbeNetnsTest::SendAndJudge(const ProbeCase& c, uint16_t source_port) {
  const IpAddress source = Address(c.v6 ? "SRC6" : "SRC4");
  const IpAddress destination = Address(c.destination);
  const Flow flow{source, destination, c.protocol, source_port, c.port};
  const uint32_t tag = c.protocol == TransportProtocol::kTcp ? 0xfeed0000u + source_port : 0x4000u + source_port;
  std::optional<std::vector<uint8_t>> probe =
      c.protocol == TransportProtocol::kTcp ? EncodeTcpSyn(flow, tag) : EncodeUdpProbe(flow, static_cast<uint16_t>(tag));
  ASSERT_TRUE(probe);

  RawSockets sockets;
  ASSERT_TRUE(net_->InSource([&] { sockets = OpenRawSockets(source); }).ok());
  ASSERT_TRUE(sockets.ok()) << "the source's raw sockets";
  const int sender = c.protocol == TransportProtocol::kTcp ? sockets.tcp.get() : sockets.udp.get();
  const int ttl = c.ttl;
  const int set = c.v6 ? setsockopt(sender, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl)
                       : setsockopt(sender, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  ASSERT_EQ(set, 0) << strerror(errno);

  socklen_t length = 0;
  const sockaddr_storage to = SocketAddress(destination, 0, length);
  ASSERT_EQ(sendto(sender, probe->data(), probe->size(), 0, reinterpret_cast<const sockaddr*>(&to), length),
            static_cast<ssize_t>(probe->size()))
      << strerror(errno);
  if (c.protocol == TransportProtocol::kUdp && c.port == kOpenUdpPort && c.answered_by == c.destination) {
    ASSERT_TRUE(AnswerOneDatagram(services_->Udp(c.v6))) << "the listener got the probe";
  }

  const TransportMark mark{flow, tag};
  const Judged judged = AwaitAnswer(sockets, mark, TransportMark{flow, tag + 1});
  EXPECT_STREQ(TransportAnswerName(judged.answer), TransportAnswerName(c.expected));
  EXPECT_EQ(judged.sender, FormatIpAddress(Address(c.answered_by)));
  // Only a UDP answer of the destination carries nothing of the tag.
  const bool names_its_probe = judged.socket != ReceivedOn::kUdp;
  EXPECT_STREQ(TransportAnswerName(judged.for_another_tag), names_its_probe ? "none" : TransportAnswerName(c.expected));
}

TEST_P(TransportProbeNetnsTest, TheRealAnswersAreJudgedAsExpected) {
  int run = 0;
  const std::vector<ProbeCase> cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const ProbeCase& c = cases[i];
    if (c.v6 != GetParam().v6 || c.protocol != GetParam().protocol) continue;
    SCOPED_TRACE(c.name);
    // Each case its own source port (and so tag), so no case takes
    // another's late answer.
    SendAndJudge(c, static_cast<uint16_t>(41000 + i));
    ++run;
  }
  EXPECT_GT(run, 0);
}

INSTANTIATE_TEST_SUITE_P(Probes, TransportProbeNetnsTest,
                         testing::Values(Group{false, TransportProtocol::kTcp}, Group{false, TransportProtocol::kUdp},
                                         Group{true, TransportProtocol::kTcp}, Group{true, TransportProtocol::kUdp}),
                         [](const testing::TestParamInfo<Group>& info) { return GroupName(info.param); });

}  // namespace
