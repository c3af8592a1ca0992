// labels: unit;concurrency
// The metrics listener against clients that would hold its workers: bodies
// announced and sent a byte at a time (refused and closed at once, and
// scrapes answered while sixteen such clients keep at it), and scrapes of a
// listener that moves to another address on the same port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "metrics/metrics_listener.h"
#include "support/free_port.h"
#include "support/http_get.h"

namespace {

using namespace std::chrono_literals;

sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, ip, &address.sin_addr);
  return address;
}

UniqueFd Connect(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = Address("127.0.0.1", port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

struct Exchange {
  std::string answer;  // everything the server sent
  bool closed = false;  // the server closed the connection before the deadline
};

// Sends `head`, then `drip` every `pause` while the server sends nothing,
// until the server closes the connection or `deadline` passes (or `stop`).
Exchange Drip(uint16_t port, const std::string& head, const std::string& drip, std::chrono::milliseconds pause,
              std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* stop = nullptr) {
  Exchange exchange;
  UniqueFd fd = Connect(port);
  if (!fd.valid() || !SendAll(fd.get(), head)) return exchange;
  while (std::chrono::steady_clock::now() < deadline && (stop == nullptr || !stop->load())) {
    pollfd readable{fd.get(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(pause.count())) == 1) {
      char buffer[4096];
      ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        exchange.closed = true;
        break;
      }
      exchange.answer.append(buffer, static_cast<size_t>(n));
    } else if (!drip.empty() && !SendAll(fd.get(), drip)) {
      // The server has gone; what it answered is read above first.
      exchange.closed = true;
      break;
    }
  }
  return exchange;
}

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// --- bodies ---------------------------------------------------------------

struct BodyCase {
  const char* name;
  const char* head;   // the request up to its body
  const char* drip;   // sent while the server is silent, as a slow client would
  const char* status; // the status line's start
  bool saysClose;      // an answer of the listener's own, not the Exposer's
};

class BodyTest : public ::testing::TestWithParam<BodyCase> {};

// The client keeps sending its body a byte at a time: the answer comes, and
// the connection closes, without waiting for the rest.
TEST_P(BodyTest, RequestWithABodyIsRefusedAndClosedAtOnce) {
  const BodyCase& c = GetParam();
  MetricsListener listener;
  const uint16_t port = FreePort();
  listener.Apply(Loopback(port));
  ASSERT_EQ(listener.address(), Loopback(port));
  Exchange exchange = Drip(port, c.head, c.drip, 500ms, std::chrono::steady_clock::now() + 30s);
  EXPECT_EQ(exchange.answer.rfind(c.status, 0), 0u) << exchange.answer;
  if (c.saysClose) {
    EXPECT_NE(exchange.answer.find("\r\nConnection: close\r\n"), std::string::npos) << exchange.answer;
  }
  EXPECT_TRUE(exchange.closed) << "still open after 30 s of a byte every 500 ms";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyTest,
    ::testing::Values(
        BodyCase{"HugeContentLengthAtRoot", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999\r\n\r\n", "x",
                 "HTTP/1.1 413 Payload Too Large\r\n", true},
        BodyCase{"ContentLengthAtMetrics", "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", "x",
                 "HTTP/1.1 413 Payload Too Large\r\n", true},
        BodyCase{"ContentLengthElsewhere", "GET /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", "x",
                 "HTTP/1.1 413 Payload Too Large\r\n", true},
        BodyCase{"ChunkedAtMetrics", "GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                 "1\r\nx\r\n", "HTTP/1.1 413 Payload Too Large\r\n", true},
        BodyCase{"PostWithABody", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", "x",
                 "HTTP/1.1 413 Payload Too Large\r\n", true},
        // Without a body nothing is refused, and the answer closes too.
        BodyCase{"EmptyBodyAtMetrics", "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "",
                 "HTTP/1.1 200 OK\r\n", false},
        BodyCase{"NoBodyAtRoot", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", "HTTP/1.1 200 OK\r\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MetricsListenerHostileTest, ScrapesAreAnsweredWhileSixteenClientsDripBodies) {
  MetricsListener listener;
  const uint16_t port = FreePort();
  listener.Apply(Loopback(port));
  ASSERT_EQ(listener.address(), Loopback(port));

  std::atomic<bool> stop{false};
  std::atomic<int> connected{0}, refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      bool counted = false;
      while (!stop.load()) {
        // Each comes back as soon as it is sent away, as an attacker would
        // (with a pause, to leave the machine's cores to the server).
        if (!counted) {
          counted = true;
          connected.fetch_add(1);
        }
        Exchange exchange = Drip(port, "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999\r\n\r\n", "x", 500ms,
                                 std::chrono::steady_clock::now() + 60s, &stop);
        if (exchange.answer.rfind("HTTP/1.1 413 ", 0) == 0) refused.fetch_add(1);
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  while (connected.load() < 16) std::this_thread::sleep_for(10ms);
  // Time enough for the first of them to have taken every worker.
  std::this_thread::sleep_for(1s);
  std::chrono::steady_clock::duration slowest{};
  for (int scrape = 0; scrape < 3; ++scrape) {
    const auto start = std::chrono::steady_clock::now();
    Result<HttpReply> reply = HttpGet("http://" + Loopback(port) + "/metrics", 20s);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(reply.ok() && reply.value().status == 200)
        << "scrape " << scrape << ": " << (reply.ok() ? std::to_string(reply.value().status) : reply.error().message());
  }
  // A figure for the record, not a bound: the machine may be loaded.
  RecordProperty("slowestScrapeMs",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  stop.store(true);
  for (std::thread& client : clients) client.join();
  EXPECT_GE(refused.load(), 16);
}

// --- moving on the same port ----------------------------------------------

// The listener moves between two addresses of the same port while a client
// scrapes the one it moves to: the new server answers from the moment it is
// bound, though the old one on that port is still closing.
TEST(MetricsListenerHostileTest, MoveToAnotherAddressOnTheSamePortServesAtOnce) {
  const uint16_t port = FreePort();
  const std::string addresses[] = {"127.0.0.1:" + std::to_string(port), "127.0.0.2:" + std::to_string(port)};
  MetricsListener listener;
  listener.Apply(addresses[0]);
  ASSERT_EQ(listener.address(), addresses[0]);

  int answeredDuringMoves = 0;
  for (int move = 1; move <= 6; ++move) {
    const std::string& to = addresses[move % 2];
    std::atomic<bool> moving{true};
    std::atomic<int> answered{0};
    std::vector<std::string> wrong;
    std::thread scraper([&] {
      while (moving.load()) {
        Result<HttpReply> reply = HttpGet("http://" + to + "/metrics", 20s);
        if (!reply.ok()) continue;  // not bound yet
        if (!moving.load()) break;
        answered.fetch_add(1);
        if (reply.value().status != 200) wrong.push_back(std::to_string(reply.value().status));
      }
    });
    listener.Apply(to);
    moving.store(false);
    scraper.join();
    ASSERT_EQ(listener.address(), to);
    EXPECT_TRUE(wrong.empty()) << "move " << move << " answered " << ::testing::PrintToString(wrong);
    answeredDuringMoves += answered.load();
  }
  // A move's scrapes come while the old server closes: unless every close
  // was instantaneous, some came.
  EXPECT_GT(answeredDuringMoves, 0);
  RecordProperty("answeredDuringMoves", answeredDuringMoves);
}

}  // namespace
