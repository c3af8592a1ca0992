// What a datagram socket's error queue says about a probe: the extended
// error, offender, original destination and stamp read from the control
// messages the kernel writes (built here byte for byte), and the verdict
// for the probe waiting with a sequence.
#include "datagram_engine/queued_error.h"

#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Feeds hand-built error queue messages to ParseQueuedError and checks the fields it returns, then
// gives parsed errors to JudgeQueuedError and checks the verdict. ErrorMessage owns the buffers
// its msghdr points into, so it stays alive while the message is parsed. The quoted bytes of the
// probe are not part of that message: they reach JudgeQueuedError as a separate argument, and
// QuotedSequence is tested on bare byte vectors. Ip() dereferences the parse result unchecked, so
// each address must be a well-formed literal.
IpAddress Ip(const std::string& text) { return *ParseIpAddress(text); }

// A message as recvmsg(MSG_ERRQUEUE) fills it in; owns its buffers.
class ErrorMessage {
 public:
  ErrorMessage(uint8_t origin, uint8_t type, uint8_t code, const std::string& offender, const std::string& destination,
               uint16_t port, bool stamped = true) {
    // The destination's family picks the control message's level and type, not the origin. An IPv4
    // ICMP origin with an IPv6 destination therefore arrives as IPV6_RECVERR, which the last
    // verdict row relies on.
    const bool v4 = Ip(destination).IsIpv4Like();
    sock_extended_err error{};
    error.ee_errno = EHOSTUNREACH;
    error.ee_origin = origin;
    error.ee_type = type;
    error.ee_code = code;
    sockaddr_storage from{};
    const socklen_t from_length = Sockaddr(offender, 0, from);
    size_t at = 0;
    // The stamp comes first when there is one, so the parser has to walk past it to find the
    // error.
    if (stamped) {
      timespec stamp{1700000000, 123456789};
      at = Append(at, SOL_SOCKET, SCM_TIMESTAMPNS, &stamp, sizeof stamp, 0);
    }
    // The offender's address sits directly behind the sock_extended_err, where SO_EE_OFFENDER
    // looks for it. It is one payload, not a control message of its own.
    std::vector<uint8_t> data(sizeof error + from_length);
    std::memcpy(data.data(), &error, sizeof error);
    std::memcpy(data.data() + sizeof error, &from, from_length);
    at = Append(at, v4 ? SOL_IP : SOL_IPV6, v4 ? IP_RECVERR : IPV6_RECVERR, data.data(), data.size(), 0);
    name_length_ = Sockaddr(destination, port, name_);
    message_.msg_name = &name_;
    message_.msg_namelen = name_length_;
    message_.msg_control = control_;
    // After the last Append, `at` is the padded end of what was written, so the unused rest of
    // control_ is not offered to the parser.
    message_.msg_controllen = at;
  }
  const msghdr& get() const { return message_; }

 private:
  static socklen_t Sockaddr(const std::string& text, uint16_t port, sockaddr_storage& out) {
    return SockaddrOf(Ip(text), port, out);
  }
  // Writes one control message at offset `at` and returns the offset for the next. cmsg_len holds
  // the unpadded length, while the step forward is padded to keep the next header aligned: with a
  // 16-byte header, 44 bytes of data give a cmsg_len of 60 and a step of 64.
  size_t Append(size_t at, int level, int type, const void* data, size_t length, int) {
    auto* header = reinterpret_cast<cmsghdr*>(control_ + at);
    header->cmsg_level = level;
    header->cmsg_type = type;
    header->cmsg_len = CMSG_LEN(length);
    std::memcpy(CMSG_DATA(header), data, length);
    return at + CMSG_SPACE(length);
  }

  alignas(cmsghdr) unsigned char control_[512]{};
  sockaddr_storage name_{};
  socklen_t name_length_ = 0;
  // Points into name_ and control_ of this same object, so an ErrorMessage is used in place; a
  // copy would still point at the first one's buffers.
  msghdr message_{};
};

TEST(ParseQueuedErrorTest, ReadsTheTimeExceededOfARouter) {
  const ErrorMessage message(SO_EE_ORIGIN_ICMP, 11, 0, "198.51.100.1", "203.0.113.9", 33434);
  const std::optional<QueuedError> error = ParseQueuedError(message.get());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->version, IcmpVersion::kV4);
  EXPECT_EQ(error->type, 11);
  EXPECT_EQ(error->code, 0);
  ASSERT_TRUE(error->offender);
  EXPECT_EQ(FormatIpAddress(*error->offender), "198.51.100.1");
  ASSERT_TRUE(error->destination);
  EXPECT_EQ(FormatIpAddress(*error->destination), "203.0.113.9");
  EXPECT_EQ(error->destination_port, 33434);
  ASSERT_TRUE(error->stamp);
  // Compared to the nanosecond: a stamp cut to microseconds would lose the final 789 and fail.
  EXPECT_EQ(error->stamp->time_since_epoch(), std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
}

TEST(ParseQueuedErrorTest, ReadsAnIcmpv6ErrorWithoutAStamp) {
  const ErrorMessage message(SO_EE_ORIGIN_ICMP6, 1, 4, "2001:db8::1", "2001:db8:9::9", 443, /*stamped=*/false);
  const std::optional<QueuedError> error = ParseQueuedError(message.get());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->version, IcmpVersion::kV6);
  EXPECT_EQ(error->type, 1);
  EXPECT_EQ(error->code, 4);
  EXPECT_EQ(FormatIpAddress(*error->offender), "2001:db8::1");
  EXPECT_EQ(error->destination_port, 443);
  EXPECT_FALSE(error->stamp);
}

// The local stack's own errors (a full buffer, no route here) and transmit
// stamps are no answer of the network.
TEST(ParseQueuedErrorTest, RefusesErrorsThatNoIcmpMessageCarried) {
  for (uint8_t origin : {SO_EE_ORIGIN_NONE, SO_EE_ORIGIN_LOCAL, SO_EE_ORIGIN_TIMESTAMPING}) {
    const ErrorMessage message(origin, 0, 0, "198.51.100.1", "203.0.113.9", 0);
    EXPECT_FALSE(ParseQueuedError(message.get())) << int(origin);
  }
  // No control buffer at all, as opposed to one with an unwanted origin: this too must give no
  // error.
  msghdr empty{};
  EXPECT_FALSE(ParseQueuedError(empty));
}

TEST(QuotedSequenceTest, ReadsWhereEachProtocolCarriesIt) {
  // An echo request header with its sequence in bytes 6 and 7, high byte first. The checksum,
  // identifier and the payload's 0x0201 all differ from 0x0102, so reading at a wrong offset or in
  // the wrong byte order shows.
  const std::vector<uint8_t> echo = {8, 0, 0x12, 0x34, 0xab, 0xcd, 0x01, 0x02, 0x02, 0x01};
  EXPECT_EQ(QuotedSequence(ProbeProtocol::kIcmp, echo), 0x0102);
  EXPECT_EQ(QuotedSequence(ProbeProtocol::kUdp, std::vector<uint8_t>{0xbe, 0xef}), 0xbeef);
  // A router that quoted only the headers.
  EXPECT_FALSE(QuotedSequence(ProbeProtocol::kUdp, std::vector<uint8_t>{}));
  // Seven bytes end in the middle of the sequence, so half of it must not be taken for a whole
  // one.
  EXPECT_FALSE(QuotedSequence(ProbeProtocol::kIcmp, std::vector<uint8_t>{8, 0, 0, 0, 0, 0, 1}));
  // The kernel made the SYN's sequence.
  EXPECT_FALSE(QuotedSequence(ProbeProtocol::kTcp, echo));
}

// One row of the verdict table. The quoted destination and port go into the message's name, as the
// address the failed datagram was sent to; `quoted` holds the bytes of the probe that came back
// with the error.
struct JudgeCase {
  std::string name;
  ProbeProtocol protocol;
  uint8_t origin;
  uint8_t type;
  std::string offender;
  std::string quoted_destination;
  uint16_t quoted_port;
  std::vector<uint8_t> quoted;
  ProbeVerdict verdict;
};

constexpr uint16_t kQueuedSequence = 0x0102;
const std::vector<uint8_t> kUdpQuote = {0x01, 0x02};
const std::vector<uint8_t> kEchoQuote = {8, 0, 0, 0, 0x40, 0x00, 0x01, 0x02, 0, 0};

class JudgeQueuedErrorTest : public testing::TestWithParam<JudgeCase> {};

// The probe waits with kQueuedSequence, to 203.0.113.9 port 33434 (2001:db8:9::9
// for the IPv6 rows).
TEST_P(JudgeQueuedErrorTest, Verdict) {
  const JudgeCase& c = GetParam();
  const std::string destination = c.origin == SO_EE_ORIGIN_ICMP6 || c.quoted_destination.find(':') != std::string::npos
                                      ? "2001:db8:9::9"
                                      : "203.0.113.9";
  // The code is 0 in every row, so the verdicts here come from the type, the offender and what was
  // quoted.
  const ErrorMessage message(c.origin, c.type, 0, c.offender, c.quoted_destination, c.quoted_port);
  const std::optional<QueuedError> error = ParseQueuedError(message.get());
  ASSERT_TRUE(error);
  // The port passed is 33434 for ICMP rows too, though their messages carry port 0. The echo row
  // that expects kHop thus also shows that the port does not count for ICMP.
  EXPECT_EQ(JudgeQueuedError(c.protocol, Ip(destination), 33434, kQueuedSequence, *error, c.quoted), c.verdict);
}

const uint8_t kV4 = SO_EE_ORIGIN_ICMP;
const uint8_t kV6 = SO_EE_ORIGIN_ICMP6;
const ProbeProtocol kIcmp = ProbeProtocol::kIcmp;
const ProbeProtocol kTcp = ProbeProtocol::kTcp;
const ProbeProtocol kUdp = ProbeProtocol::kUdp;
const std::string kDst = "203.0.113.9";
const std::string kDst6 = "2001:db8:9::9";

// The type is read by family: 3 is unreachable in ICMPv4 but time exceeded in ICMPv6, so kV6 with
// 3 is a hop. For UDP, an unreachable from the destination itself means reached, and from a router
// refused. An empty quote still counts for UDP and TCP, where destination and port match, but not
// for ICMP, which has no port to tell probes apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, JudgeQueuedErrorTest,
    testing::Values(
        JudgeCase{"UdpTimeExceededIsAHop", kUdp, kV4, 11, "198.51.100.1", kDst, 33434, kUdpQuote, ProbeVerdict::kHop},
        JudgeCase{"UdpPortUnreachableOfTheDestinationReachesIt", kUdp, kV4, 3, kDst, kDst, 33434, kUdpQuote,
                  ProbeVerdict::kReached},
        JudgeCase{"UdpUnreachableOfARouterIsARefusal", kUdp, kV4, 3, "198.51.100.1", kDst, 33434, kUdpQuote,
                  ProbeVerdict::kRefused},
        JudgeCase{"UdpEarlierProbesErrorAnswersNothing", kUdp, kV4, 11, "198.51.100.1", kDst, 33434,
                  std::vector<uint8_t>{0x01, 0x01}, ProbeVerdict::kNone},
        JudgeCase{
            "UdpQuoteCutToTheHeaderStillCounts", kUdp, kV4, 11, "198.51.100.1", kDst, 33434, {}, ProbeVerdict::kHop},
        JudgeCase{"UdpOtherDestinationAnswersNothing", kUdp, kV4, 11, "198.51.100.1", "203.0.113.10", 33434, kUdpQuote,
                  ProbeVerdict::kNone},
        JudgeCase{"UdpOtherPortAnswersNothing", kUdp, kV4, 11, "198.51.100.1", kDst, 53, kUdpQuote,
                  ProbeVerdict::kNone},
        JudgeCase{"TcpTimeExceededIsAHop", kTcp, kV4, 11, "198.51.100.1", kDst, 33434, {}, ProbeVerdict::kHop},
        JudgeCase{
            "TcpUnreachableOfARouterIsARefusal", kTcp, kV4, 3, "198.51.100.1", kDst, 33434, {}, ProbeVerdict::kRefused},
        JudgeCase{"IcmpTimeExceededIsAHop", kIcmp, kV4, 11, "198.51.100.1", kDst, 0, kEchoQuote, ProbeVerdict::kHop},
        JudgeCase{"IcmpTakesNoUnreachable", kIcmp, kV4, 3, "198.51.100.1", kDst, 0, kEchoQuote, ProbeVerdict::kNone},
        JudgeCase{"IcmpEarlierSequenceAnswersNothing", kIcmp, kV4, 11, "198.51.100.1", kDst, 0,
                  std::vector<uint8_t>{8, 0, 0, 0, 0x40, 0x00, 0x01, 0x01}, ProbeVerdict::kNone},
        JudgeCase{
            "IcmpWithoutTheEchoHeaderAnswersNothing", kIcmp, kV4, 11, "198.51.100.1", kDst, 0, {}, ProbeVerdict::kNone},
        JudgeCase{"Icmpv6TimeExceededIsAHop", kIcmp, kV6, 3, "2001:db8::1", kDst6, 0, kEchoQuote, ProbeVerdict::kHop},
        JudgeCase{"Udp6PortUnreachableOfTheDestinationReachesIt", kUdp, kV6, 1, kDst6, kDst6, 33434, kUdpQuote,
                  ProbeVerdict::kReached},
        JudgeCase{"Icmpv4MessageForAnIpv6ProbeAnswersNothing", kUdp, kV4, 11, "198.51.100.1", kDst6, 33434, kUdpQuote,
                  ProbeVerdict::kNone}),
    [](const testing::TestParamInfo<JudgeCase>& info) { return info.param.name; });

}  // namespace
