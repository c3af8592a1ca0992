// The metrics listener in this process: its address syntax, what it serves
// at /metrics, / and elsewhere, a busy port, rebinding on a new address
// (and back, and onto an overlapping one), closing on an empty address, and
// a client that connects and sends nothing.
#include <arpa/inet.h>
#include <civetweb.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "base/unique_fd.h"
#include "metrics/daemon_metrics.h"
#include "metrics/listen_address.h"
#include "metrics/metrics_listener.h"
#include "support/free_port.h"
#include "support/http_get.h"

namespace {

using namespace std::chrono_literals;

// Drives ParseListenAddress and MetricsListener in the test process, the listener over real
// loopback sockets. The listener tests take a port, call Apply and then judge the outcome by
// address(), by scraping, or by what was written to stderr, because Apply is used here without a
// result. ListeningSocket and PortOf together supply an occupied port for the failing binds.
// Metrics() is shared by the tests in this process, so what one of them records can outlast its
// listener.
sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listening socket on 127.0.0.1: holds a port busy, or (closed) lends a
// free one.
UniqueFd ListeningSocket(uint16_t port = 0) {
  // The descriptor is owned from the start, so both early returns close it and hand back an empty
  // UniqueFd.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = LoopbackAddress(port);
  // With port 0 the kernel picks a free port during bind, which PortOf can then read back.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  if (::listen(fd.get(), 4) != 0) return UniqueFd();
  return fd;
}

// Asks the kernel which port the socket was bound to, the only way to learn it after binding port
// 0. The port arrives in network byte order, hence ntohs.
uint16_t PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// --- the address syntax ---------------------------------------------------

struct AddressCase {
  // Becomes the last part of the generated test's name, so it must be unique in the table and hold
  // only letters, digits or underscores.
  const char* name;
  const char* text;
  const char* printed;  // nullptr: refused
  const char* reason;   // the refusal's reason
};

// Holds no state; TEST_P needs a fixture class to carry the parameter.
class ListenAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ListenAddressTest, ParsesOnlyIpLiteralsWithAPort) {
  const AddressCase& c = GetParam();
  Result<ListenAddress> parsed = ParseListenAddress(c.text);
  if (c.printed != nullptr) {
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    // Comparing the printed form checks normalisation as well as acceptance:
    // [2001:DB8:0:0::1]:65535 has to come back as [2001:db8::1]:65535.
    EXPECT_EQ(parsed.value().ToString(), c.printed);
  } else {
    ASSERT_FALSE(parsed.ok()) << parsed.value().ToString();
    // The message quotes the input unchanged, so the empty text gives: address "": missing port.
    EXPECT_EQ(parsed.error().message(), "address \"" + std::string(c.text) + "\": " + c.reason);
  }
}

// Both ends of the port range are covered from each side: 1 and 65535 pass, 0 and 65536 are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListenAddressTest,
    ::testing::Values(
        AddressCase{"Ipv4", "127.0.0.1:9469", "127.0.0.1:9469", nullptr},
        AddressCase{"AllIpv4", "0.0.0.0:1", "0.0.0.0:1", nullptr},
        AddressCase{"Ipv6", "[::1]:9469", "[::1]:9469", nullptr},
        AddressCase{"Ipv6PrintedCanonically", "[2001:DB8:0:0::1]:65535", "[2001:db8::1]:65535", nullptr},
        AddressCase{"Empty", "", nullptr, "missing port"}, AddressCase{"NoPort", "127.0.0.1", nullptr, "missing port"},
        AddressCase{"EmptyPort", "127.0.0.1:", nullptr, "port must be a number from 1 to 65535"},
        AddressCase{"PortZero", "127.0.0.1:0", nullptr, "port must be a number from 1 to 65535"},
        AddressCase{"PortTooLarge", "127.0.0.1:65536", nullptr, "port must be a number from 1 to 65535"},
        AddressCase{"SignedPort", "127.0.0.1:+80", nullptr, "port must be a number from 1 to 65535"},
        // CivetWeb's own port syntax must not get through: TLS, redirects, lists.
        AddressCase{"TlsSuffix", "127.0.0.1:9469s", nullptr, "port must be a number from 1 to 65535"},
        AddressCase{"RedirectSuffix", "127.0.0.1:9469r", nullptr, "port must be a number from 1 to 65535"},
        AddressCase{"PortList", "127.0.0.1:9469,127.0.0.1:80", nullptr, "port must be a number from 1 to 65535"},
        AddressCase{"HostName", "localhost:9469", nullptr, "not an IPv4 address"},
        AddressCase{"Blank", " 127.0.0.1:9469", nullptr, "not an IPv4 address"},
        AddressCase{"PortOnly", ":9469", nullptr, "not an IPv4 address"},
        AddressCase{"Ipv6WithoutBrackets", "::1:9469", nullptr, "an IPv6 address must be written in brackets"},
        AddressCase{"Ipv6NoPort", "[::1]", nullptr, "missing port"},
        AddressCase{"Ipv6Unclosed", "[::1:9469", nullptr, "missing ']'"},
        AddressCase{"Ipv4InBrackets", "[127.0.0.1]:9469", nullptr, "not an IPv6 address"},
        AddressCase{"Ipv6Zone", "[fe80::1%lo]:9469", nullptr, "not an IPv6 address"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- serving --------------------------------------------------------------

bool Serves(const std::string& address) {
  // A failed connection, a timeout, another status and a body without the metric all give false,
  // so a false result also serves as the check that a port was closed.
  Result<HttpReply> reply = HttpGet("http://" + address + "/metrics", 5s);
  return reply.ok() && reply.value().status == 200 &&
         reply.value().body.find("hopvane_build_info{version=") != std::string::npos;
}

// Returns what reached stderr during Apply, an empty string meaning that nothing was logged.
// GoogleTest allows one stderr capture at a time, so calls to this must not be nested.
std::string ApplyAndCaptureLog(MetricsListener& listener, const std::string& address) {
  ::testing::internal::CaptureStderr();
  listener.Apply(address);
  return ::testing::internal::GetCapturedStderr();
}

TEST(MetricsListenerTest, ServesMetricsAtMetricsALinkPageAtRootAnd404Elsewhere) {
  MetricsListener listener;
  const std::string address = Loopback(FreePort());
  EXPECT_EQ(ApplyAndCaptureLog(listener, address), "");
  ASSERT_EQ(listener.address(), address);

  struct Expected {
    const char* path;
    long status;
  };
  // The path has to match exactly, while a query string is ignored: /metrics?x=1 is served but
  // /metrics/ is not.
  for (const Expected& e :
       {Expected{"/metrics", 200}, Expected{"/metrics?x=1", 200}, Expected{"/", 200}, Expected{"/metrics/", 404},
        Expected{"/metricsx", 404}, Expected{"/index.html", 404}, Expected{"/favicon.ico", 404}}) {
    Result<HttpReply> reply = HttpGet("http://" + address + e.path);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply.value().status, e.status) << e.path;
  }
  Result<HttpReply> metrics = HttpGet("http://" + address + "/metrics");
  ASSERT_TRUE(metrics.ok());
  // rfind from position 0 tests for a prefix, so parameters such as a charset may follow the type.
  EXPECT_EQ(metrics.value().contentType.rfind("text/plain", 0), 0u) << metrics.value().contentType;
  EXPECT_NE(metrics.value().body.find("hopvane_build_info{version=\"v1.0.0\"} 1"), std::string::npos);
  EXPECT_NE(metrics.value().body.find("process_start_time_seconds"), std::string::npos);

  Result<HttpReply> index = HttpGet("http://" + address + "/");
  ASSERT_TRUE(index.ok());
  const std::string& page = index.value().body;
  EXPECT_NE(page.find("<a href=\"/metrics\">"), std::string::npos) << page;
  // The first newline must also be the last character. The link check above already rules out an
  // empty page, for which both sides would wrap to the same value.
  EXPECT_EQ(page.find('\n'), page.size() - 1) << "one line: " << page;
}

TEST(MetricsListenerTest, BusyPortIsLoggedAndNothingListens) {
  // Kept in scope to the end of the test, since the port is busy only while this socket is open.
  UniqueFd busy = ListeningSocket();
  const std::string address = Loopback(PortOf(busy.get()));
  MetricsListener listener;
  EXPECT_NE(ApplyAndCaptureLog(listener, address)
                .find("Metrics listen error: listen tcp " + address + ": bind: address already in use\n"),
            std::string::npos);
  EXPECT_EQ(listener.address(), "");
  EXPECT_TRUE(listener.Ports().empty());
}

TEST(MetricsListenerTest, AddressThatDoesNotParseIsLogged) {
  MetricsListener listener;
  // After the prefix comes the same text that the table above expects from ParseListenAddress for
  // a host name.
  EXPECT_NE(ApplyAndCaptureLog(listener, "localhost:9469")
                .find("Metrics listen error: address \"localhost:9469\": not an IPv4 address\n"),
            std::string::npos);
  EXPECT_EQ(listener.address(), "");
}

TEST(MetricsListenerTest, NewAddressRebindsAndBackAgain) {
  MetricsListener listener;
  const std::string first = Loopback(FreePort());
  const std::string second = Loopback(FreePort());
  listener.Apply(first);
  ASSERT_TRUE(Serves(first));
  EXPECT_EQ(ApplyAndCaptureLog(listener, second), "");
  EXPECT_TRUE(Serves(second));
  // Checked with no wait, so the old port has to be closed by the time Apply returns.
  EXPECT_FALSE(Serves(first)) << "the old port is closed";
  listener.Apply(first);
  EXPECT_TRUE(Serves(first));
  EXPECT_FALSE(Serves(second));
}

TEST(MetricsListenerTest, FailedRebindKeepsTheOldListener) {
  MetricsListener listener;
  const std::string first = Loopback(FreePort());
  listener.Apply(first);
  UniqueFd busy = ListeningSocket();
  const std::string taken = Loopback(PortOf(busy.get()));
  EXPECT_NE(ApplyAndCaptureLog(listener, taken).find("Metrics listen error: "), std::string::npos);
  // address() names what is bound, not what was last asked for.
  EXPECT_EQ(listener.address(), first);
  EXPECT_TRUE(Serves(first));
  // The same address again is tried again (and fails again) once it is asked for.
  EXPECT_NE(ApplyAndCaptureLog(listener, taken).find("Metrics listen error: "), std::string::npos);
  // Closing the occupying socket frees the port, so the very text that failed twice now succeeds;
  // an earlier failure must not make the listener skip a repeated address.
  busy.reset();
  EXPECT_EQ(ApplyAndCaptureLog(listener, taken), "");
  EXPECT_TRUE(Serves(taken));
}

TEST(MetricsListenerTest, OverlappingAddressOnTheSamePortRebinds) {
  MetricsListener listener;
  const uint16_t port = FreePort();
  listener.Apply("0.0.0.0:" + std::to_string(port));
  ASSERT_TRUE(Serves(Loopback(port)));
  EXPECT_EQ(ApplyAndCaptureLog(listener, Loopback(port)), "");
  EXPECT_EQ(listener.address(), Loopback(port));
  EXPECT_TRUE(Serves(Loopback(port)));
}

// Where CivetWeb has IPv6 it serves there; where it was built without (as
// Debian's is), the address is refused with that reason.
TEST(MetricsListenerTest, Ipv6ServedOrRefusedByName) {
  MetricsListener listener;
  const std::string address = "[::1]:" + std::to_string(FreePort());
  const std::string log = ApplyAndCaptureLog(listener, address);
  // Asks the linked library at run time, so the same test binary fits either build. The serving
  // branch also needs ::1 to be configured on the machine.
  if (mg_check_feature(MG_FEATURES_IPV6)) {
    EXPECT_EQ(log, "");
    EXPECT_TRUE(Serves(address));
  } else {
    EXPECT_NE(log.find("Metrics listen error: listen tcp " + address +
                       ": this system's CivetWeb library has no IPv6 support\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(listener.address(), "");
  }
}

TEST(MetricsListenerTest, EmptyAddressCloses) {
  MetricsListener listener;
  const std::string address = Loopback(FreePort());
  listener.Apply(address);
  // Proves that the address was served first; otherwise the refusal below would show nothing.
  ASSERT_TRUE(Serves(address));
  EXPECT_EQ(ApplyAndCaptureLog(listener, ""), "");
  EXPECT_FALSE(Serves(address));
  EXPECT_TRUE(listener.Ports().empty());
}

TEST(MetricsListenerTest, SilentClientNeitherBlocksScrapesNorHoldsAWorkerForever) {
  MetricsListener listener;
  const uint16_t port = FreePort();
  listener.Apply(Loopback(port));
  UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = LoopbackAddress(port);
  // Connects and sends no request, and the socket stays open through the scrapes that follow.
  ASSERT_EQ(::connect(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Serves(Loopback(port))) << "scrape " << i;
  // The server gives up on it (the request timeout) and closes it.
  pollfd waiting{silent.get(), POLLIN, 0};
  // A closed connection counts as readable, so poll wakes for it; the 30000 ms limit only keeps
  // the test from hanging.
  ASSERT_EQ(::poll(&waiting, 1, 30000), 1) << "the silent connection is still open after 30 s";
  char byte;
  // 0 is an orderly close and -1 a reset, and either will do; a positive count would mean that the
  // server had sent data to a client that asked nothing.
  EXPECT_LE(::recv(silent.get(), &byte, 1, 0), 0);
}

// A client that goes away in the middle of a large answer: the server's
// writes fail, and with SIGPIPE at its default (as the daemon keeps it,
// although CivetWeb ignores it when it starts) the process lives on.
TEST(MetricsListenerTest, ClientLeavingMidAnswerNeitherKillsNorChangesSigpipe) {
  // The test process's own disposition is put back at the end.
  struct sigaction original {};
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  // Set before the listener starts, so that the reading taken after Apply shows whether starting
  // it changed the disposition.
  sigaction(SIGPIPE, &byDefault, &original);
  {
    // One cycle spans all 3000 targets and goes out of scope before the listener is created. With
    // 8 hops each they make 24,000 hops, meant to give an answer too large to be sent off before
    // the client leaves.
    MeasurementCycle cycle(std::chrono::seconds(60));
    for (int t = 0; t < 3000; ++t) {
      MtrResult report;
      report.TargetNode = "t" + std::to_string(t);
      report.SrcAddress = "0.0.0.0";
      report.DestAddress = "198.18.9.1";
      for (int ttl = 1; ttl <= 8; ++ttl) {
        IcmpHop hop;
        hop.Success = true;
        hop.Host = "198.18.8." + std::to_string(ttl);
        hop.TTL = ttl;
        report.Hops.push_back(hop);
      }
      cycle.Started({report.TargetNode, "", "0.0.0.0", "198.18.9.1"}, true);
      Metrics().CountMeasurementCompleted(report, 1);
    }
  }
  MetricsListener listener;
  const uint16_t port = FreePort();
  listener.Apply(Loopback(port));
  struct sigaction after {};
  // A null new action only reads the current one.
  sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL) << "SIGPIPE no longer has its default effect";

  for (int i = 0; i < 5; ++i) {
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = LoopbackAddress(port);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    // MSG_NOSIGNAL matters here because SIGPIPE is at its default: a write to a closed connection
    // would otherwise kill the test process itself.
    ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char some[4096];
    // Receiving the first bytes shows that the answer has begun, so the close below falls after
    // its start and not before the request was handled.
    ASSERT_GT(::recv(client.get(), some, sizeof some, 0), 0);
    linger reset{1, 0};  // close with a reset, the answer still being written
    // Has to be set before the close, which happens when `client` goes out of scope at the end of
    // each round.
    setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  // Alive, and still serving (a large answer on a busy machine: be patient).
  Result<HttpReply> scrape = HttpGet("http://" + Loopback(port) + "/metrics", 120s);
  ASSERT_TRUE(scrape.ok()) << scrape.error().message();
  EXPECT_EQ(scrape.value().status, 200);
  // Runs a cycle in which nothing is started, after the last scrape, because the paths were
  // recorded through Metrics() and not in this test's listener.
  Metrics().paths().BeginCycle();
  Metrics().paths().EndCycle();
  sigaction(SIGPIPE, &original, nullptr);
}

}  // namespace
