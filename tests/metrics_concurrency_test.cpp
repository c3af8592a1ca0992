// labels: unit;concurrency
// Scrapes from many clients while the listener is rebound back and forth
// and measurement tasks keep reporting: every answer is a whole exposition,
// a scrape between two listeners is refused cleanly, nothing crashes (and
// ThreadSanitizer sees no race).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "metrics/daemon_metrics.h"
#include "metrics/metrics_listener.h"
#include "support/free_port.h"
#include "support/http_get.h"

namespace {

using namespace std::chrono_literals;

// Puts one MetricsListener under load from three sides: eight client threads scrape two loopback
// addresses, one thread feeds the results of Report to Metrics(), and the test thread alone calls
// Apply. The threads share the atomics, the constant address array and Metrics(). Clients sort
// each reply into whole, refused or broken, and the totals are checked once every thread is
// joined.
MtrResult Report(int n) {
  MtrResult report;
  report.TargetNode = "t" + std::to_string(n % 5);
  report.SrcAddress = "0.0.0.0";
  report.DestAddress = "198.18.0." + std::to_string(n % 5);
  // The length cycles through 1 to 8 while the target repeats every 5, so one target's path keeps
  // changing: n = 0 gives t0 one hop, n = 5 gives it six, n = 10 three.
  for (int ttl = 1; ttl <= 1 + n % 8; ++ttl) {
    IcmpHop hop;
    hop.Success = true;
    hop.Host = "198.18.1." + std::to_string(ttl);
    hop.TTL = ttl;
    hop.LastTime = hop.AvgTime = hop.BestTime = hop.WrstTime = 1000 * ttl;
    report.Hops.push_back(hop);
  }
  return report;
}

TEST(MetricsConcurrencyTest, ScrapesDuringRebindsAndReportsGetWholeAnswersOrRefusals) {
  const std::string addresses[] = {"127.0.0.1:" + std::to_string(FreePort()),
                                   "127.0.0.1:" + std::to_string(FreePort())};
  MetricsListener listener;
  listener.Apply(addresses[0]);
  // This must come before the threads start: a fatal assertion returns, and destroying a joinable
  // std::thread ends the process.
  ASSERT_EQ(listener.address(), addresses[0]);

  std::atomic<bool> done{false};
  std::atomic<int> whole{0}, refused{0}, broken{0};
  std::vector<std::thread> threads;
  for (int client = 0; client < 8; ++client) {
    // `client` is copied because the loop goes on changing it; the locals taken by reference
    // outlive the threads, which are joined below.
    threads.emplace_back([&, client] {
      while (!done.load()) {
        Result<HttpReply> reply = HttpGet("http://" + addresses[client % 2] + "/metrics", 10s);
        if (!reply.ok()) {
          refused.fetch_add(1);
          continue;
        }
        // A scrape that reaches a listener on its way down is told so.
        if (reply.value().status == 503) {
          refused.fetch_add(1);
          continue;
        }
        const std::string& body = reply.value().body;
        // back() is undefined on an empty string, so empty() is tested first.
        bool complete = reply.value().status == 200 && body.find("hopvane_build_info") != std::string::npos &&
                        body.find("process_open_fds") != std::string::npos && !body.empty() && body.back() == '\n';
        (complete ? whole : broken).fetch_add(1);
        if (!complete) {
          ADD_FAILURE() << "status " << reply.value().status << ", " << body.size()
                        << " bytes: " << body.substr(0, 200);
        }
      }
    });
  }
  // Measurement tasks and cycles go on meanwhile.
  threads.emplace_back([&] {
    for (int n = 0; !done.load(); ++n) {
      if (n % 10 == 0) {
        // The cycle's scope ends with this block, so it is gone before the report below; its names
        // t0 to t4 are those Report uses.
        MeasurementCycle cycle(std::chrono::seconds(60));
        for (int t = 0; t < 5; ++t) {
          cycle.Started({"t" + std::to_string(t), "", "0.0.0.0", "198.18.0." + std::to_string(t)}, true);
        }
      }
      MeasurementInProgress inProgress;
      MtrResult report = Report(n);
      report.ProbesSent = 1;
      report.ProbesAnswered = n % 2 == 0 ? 1 : 0;
      Metrics().CountProbes(report);
      Metrics().CountMeasurementCompleted(report, n);
    }
  });

  // Round 0 moves to addresses[1] and round 19 back to addresses[0], so the empty address that
  // follows closes a bound listener.
  for (int round = 0; round < 20; ++round) {
    listener.Apply(addresses[(round + 1) % 2]);
    std::this_thread::sleep_for(50ms);
  }
  listener.Apply("");
  listener.Apply(addresses[0]);
  done.store(true);
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(broken.load(), 0);
  // Without this the test would pass even if every scrape had been refused.
  EXPECT_GT(whole.load(), 0);
  RecordProperty("whole", whole.load());
  RecordProperty("refused", refused.load());
  EXPECT_EQ(listener.address(), addresses[0]);
  Result<HttpReply> after = HttpGet("http://" + addresses[0] + "/metrics");
  ASSERT_TRUE(after.ok());
  EXPECT_NE(after.value().body.find("hopvane_path_hops{"), std::string::npos);
}

}  // namespace
