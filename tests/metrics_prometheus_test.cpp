// labels: netns
// The real daemon measuring the routed test network with its metrics
// listener on the source host, scraped there by a real Prometheus: PromQL
// answers equal the result lines of the same cycle, every expression of the
// shipped dashboard returns data, a scrape passes promtool and names every
// metric but no secret; a bad or busy address is logged and measuring goes
// on; reloads move the listener and back; without the section no port is
// opened and nothing is logged.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "packet/ip_address.h"
#include "run/onward_loss.h"
#include "support/daemon_in_testnet.h"
#include "support/http_get.h"
#include "support/test_prometheus.h"
#include "support/testnet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;


double Now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

std::string LocalTimestamp(double epochSeconds) {
  std::time_t when = static_cast<std::time_t>(epochSeconds);
  std::tm local{};
  localtime_r(&when, &local);
  std::ostringstream out;
  out << std::put_time(&local, "%Y-%m-%d %H:%M:%S");
  return out.str();
}

class MetricsPrometheusTest : public DaemonInTestNet {
 protected:
  void TearDown() override {
    prometheus_.reset();
    DaemonInTestNet::TearDown();
    if (net_->ok()) (void)net_->Script({"clear"});  // loss rules of the test
  }

  static std::string Config(const std::string& metrics, const std::string& rest = "") {
    return "node_name: n1\ninterval: 2\nmax_hops: 6\nping_count: 3\ntimeout_ms: 200\n" + metrics +
           "targets:\n"
           "  - {dst: " +
           Addr("DST4") +
           ", target_node: d4, operator: op}\n"
           "  - {dst: " +
           Addr("DST6") +
           ", target_node: d6, operator: op}\n"
           "  - {src: " +
           Addr("SRC4") + ", dst: " + Addr("DST4_2") +
           ", target_node: d4src, operator: op2}\n"
           "  - {dst: " +
           Addr("UNROUTED4") + ", target_node: unrouted, operator: op}\n" + rest;
  }
  static std::string Listen(const std::string& address) { return "metrics:\n  listen: \"" + address + "\"\n"; }

  void StartDaemon(const std::string& config) {
    daemon_->WriteConfig(config);
    StartOnSource();
  }

  void StartPrometheus() {
    prometheus_ =
        std::make_unique<TestPrometheus>(*net_, "src", dir_->path() + "/prometheus", std::vector<std::string>{kMetricsListen});
    Status started = prometheus_->Start();
    ASSERT_TRUE(started.ok()) << started.error().message();
  }

  // A scrape of the daemon from the source host; fails when refused.
  static Result<HttpReply> Scrape(const std::string& address, const std::string& path = "/metrics") {
    Result<HttpReply> reply = Error("not run");
    Status entered = net_->InSource([&] { reply = HttpGet("http://" + address + path, 5s); });
    if (!entered.ok()) return entered.error();
    return reply;
  }
  static bool Serves(const std::string& address) {
    Result<HttpReply> reply = Scrape(address);
    return reply.ok() && reply.value().status == 200;
  }

  // Polls `query` until it returns at least `count` series.
  json WaitForSeries(const std::string& query, size_t count) {
    json result = json::array();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      Result<json> answer = prometheus_->Query(query);
      if (answer.ok() && answer.value().size() >= count) return answer.value();
      std::this_thread::sleep_for(250ms);
    }
    return result;
  }

  // The result line of `targetNode` measured at `started` (seconds since the
  // epoch), waiting for it to be written.
  json ReportOf(const std::string& targetNode, double started) {
    const std::string timestamp = LocalTimestamp(started);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const json& report : daemon_->Reports()) {
        if (report.value("TargetNode", "") == targetNode && report.value("Timestamp", "") == timestamp) {
          return report;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no result line of " << targetNode << " at " << timestamp;
    return json();
  }

  std::unique_ptr<TestPrometheus> prometheus_;
};

// value by label `key` of an instant vector.
std::map<std::string, double> ByLabel(const json& vector, const std::string& key) {
  std::map<std::string, double> values;
  for (const json& sample : vector) {
    values[sample["metric"].value(key, "")] = std::stod(sample["value"][1].get<std::string>());
  }
  return values;
}

TEST_F(MetricsPrometheusTest, PromQlAnswersEqualTheResultLinesOfTheSameCycle) {
  // Router 2 loses some of what it receives: lossy hops from there on.
  ASSERT_TRUE(net_->Script({"loss", "2", "30"}).ok());
  ASSERT_NO_FATAL_FAILURE(StartDaemon(Config(Listen(kMetricsListen))));
  ASSERT_NO_FATAL_FAILURE(StartPrometheus());
  ASSERT_EQ(WaitForSeries("hopvane_path_last_measurement_timestamp_seconds", 4).size(), 4u);

  // Three instants, a cycle apart: each path's series at an instant belong
  // to one report, whichever cycle that was.
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(2s);
    const double at = Now() - 0.5;
    Result<json> started = prometheus_->Query("hopvane_path_last_measurement_timestamp_seconds", at);
    ASSERT_TRUE(started.ok()) << started.error().message();
    ASSERT_EQ(started.value().size(), 4u);
    for (const json& series : started.value()) {
      const json& labels = series["metric"];
      const std::string node = labels["target_node"];
      SCOPED_TRACE(node + " round " + std::to_string(round));
      json report = ReportOf(node, std::stod(series["value"][1].get<std::string>()));
      ASSERT_FALSE(report.is_null());
      EXPECT_EQ(labels.value("src", ""), report["SrcAddress"]);
      EXPECT_EQ(labels.value("dst", ""), report["DestAddress"]);
      EXPECT_EQ(labels.value("operator", ""), report["Operator"]);

      const std::string selector = "{target_node=\"" + node + "\"}";
      auto one = [&](const std::string& name) {
        Result<json> answer = prometheus_->Query(name + selector, at);
        EXPECT_TRUE(answer.ok() && answer.value().size() == 1) << name;
        return answer.ok() && answer.value().size() == 1 ? std::stod(answer.value()[0]["value"][1].get<std::string>())
                                                         : NAN;
      };
      const json& hops = report["Hops"];
      EXPECT_EQ(one("hopvane_path_hops"), static_cast<double>(hops.size()));
      const bool reached = !hops.empty() && AddressEqual(hops.back()["Host"].get<std::string>(),
                                                         report["DestAddress"].get<std::string>());
      EXPECT_EQ(one("hopvane_path_reached"), reached ? 1 : 0);

      Result<json> loss = prometheus_->Query("hopvane_hop_loss_ratio" + selector, at);
      ASSERT_TRUE(loss.ok());
      ASSERT_EQ(loss.value().size(), hops.size()) << "a hop series for every hop of the line, no other";
      std::map<std::string, double> lossByTtl = ByLabel(loss.value(), "ttl");
      Result<json> onward = prometheus_->Query("hopvane_hop_onward_loss_ratio" + selector, at);
      ASSERT_TRUE(onward.ok());
      ASSERT_EQ(onward.value().size(), hops.size()) << "an onward loss for every hop of the line";
      std::map<std::string, double> onwardByTtl = ByLabel(onward.value(), "ttl");
      std::vector<HopLoss> hopLosses;
      for (const json& hop : hops) hopLosses.push_back({hop["Success"].get<bool>(), hop["Loss"].get<float>()});
      const std::vector<float> onwardOfLine = OnwardLossPercents(std::span<const HopLoss>(hopLosses));
      // Who answered comes in by a join on the TTL; one path, one branch:
      // one responder per answering TTL.
      Result<json> joined = prometheus_->Query(
          "hopvane_hop_loss_ratio" + selector +
              " * on (instance, job, target_node, operator, src, dst, protocol, port, ttl) group_left (host) "
              "hopvane_hop_responder_info",
          at);
      ASSERT_TRUE(joined.ok()) << joined.error().message();
      std::map<std::string, std::string> hostByTtl;
      for (const json& sample : joined.value()) {
        EXPECT_EQ(hostByTtl.count(sample["metric"]["ttl"]), 0u) << sample.dump();
        hostByTtl[sample["metric"]["ttl"]] = sample["metric"]["host"];
      }
      EXPECT_NEAR(one("hopvane_path_loss_ratio"), reached ? hops.back()["Loss"].get<double>() / 100 : 1.0, 1e-6);
      const std::pair<const char*, const char*> rtts[] = {{"hopvane_hop_rtt_last_seconds", "LastTime"},
                                                          {"hopvane_hop_rtt_avg_seconds", "AvgTime"},
                                                          {"hopvane_hop_rtt_best_seconds", "BestTime"},
                                                          {"hopvane_hop_rtt_worst_seconds", "WrstTime"}};
      std::map<std::string, std::map<std::string, double>> rttByTtl;
      for (const auto& [name, field] : rtts) {
        Result<json> answer = prometheus_->Query(name + selector, at);
        ASSERT_TRUE(answer.ok());
        rttByTtl[name] = ByLabel(answer.value(), "ttl");
      }
      for (size_t index = 0; index < hops.size(); ++index) {
        const json& hop = hops[index];
        const std::string ttl = std::to_string(hop["TTL"].get<int64_t>());
        if (hop["Success"].get<bool>()) {
          EXPECT_EQ(hostByTtl[ttl], hop["Host"]) << "ttl " << ttl;
        } else {
          EXPECT_EQ(hostByTtl.count(ttl), 0u) << "no responder for a silent hop: ttl " << ttl;
        }
        EXPECT_NEAR(lossByTtl[ttl], hop["Loss"].get<double>() / 100, 1e-6) << "ttl " << ttl;
        EXPECT_NEAR(onwardByTtl[ttl], onwardOfLine[index] / 100, 1e-6) << "ttl " << ttl;
        for (const auto& [name, field] : rtts) {
          if (hop["Success"].get<bool>()) {
            ASSERT_EQ(rttByTtl[name].count(ttl), 1u) << name << " ttl " << ttl;
            EXPECT_EQ(std::llround(rttByTtl[name][ttl] * 1e9), hop[field].get<int64_t>()) << name << " ttl " << ttl;
          } else {
            EXPECT_EQ(rttByTtl[name].count(ttl), 0u) << "no RTT for a silent hop: " << name << " ttl " << ttl;
          }
        }
      }
    }
  }
}

TEST_F(MetricsPrometheusTest, EveryDashboardExpressionReturnsData) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon(Config(Listen(kMetricsListen))));
  ASSERT_NO_FATAL_FAILURE(StartPrometheus());
  // A reload, so that the reload counters move.
  ASSERT_TRUE(daemon_->Signal(SIGHUP).ok());
  ASSERT_TRUE(daemon_->WaitForEntry("Reload Finish"));
  ASSERT_EQ(WaitForSeries("hopvane_path_hops", 4).size(), 4u);
  // Rates need a few scrapes inside their window.
  std::this_thread::sleep_for(12s);

  std::ifstream in(std::string(HOPVANE_SOURCE_DIR) + "/dist/grafana-dashboard.json");
  json dashboard = json::parse(in);
  std::vector<std::string> expressions;
  for (const json& panel : dashboard["panels"]) {
    for (const json& target : panel.value("targets", json::array())) expressions.push_back(target["expr"]);
  }
  // Variable queries: label_values(selector, label) asks for the selector's series.
  static const std::regex labelValues(R"(^label_values\((.*), *\w+\)$)");
  for (const json& variable : dashboard["templating"]["list"]) {
    if (variable["type"] != "query") continue;
    std::smatch match;
    std::string definition = variable["definition"];
    ASSERT_TRUE(std::regex_match(definition, match, labelValues)) << definition;
    expressions.push_back(match[1]);
  }
  ASSERT_GE(expressions.size(), 20u);
  for (std::string expr : expressions) {
    const std::string original = expr;
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"$__rate_interval", "10s"}, {"$instance", ".*"}, {"$job", ".*"}, {"$target_node", ".*"}}) {
      for (size_t at = expr.find(from); at != std::string::npos; at = expr.find(from, at + to.size())) {
        expr.replace(at, from.size(), to);
      }
    }
    Result<json> answer = prometheus_->Query(expr);
    ASSERT_TRUE(answer.ok()) << original << ": " << answer.error().message();
    EXPECT_FALSE(answer.value().empty()) << "no data: " << original;
  }
}

TEST_F(MetricsPrometheusTest, ScrapePassesPromtoolNamesEveryMetricAndNoSecret) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon(
      Config(Listen(kMetricsListen),
             "api:\n  server_addr: \"http://syncer:pa55w0rd-in-url@127.0.0.1:1/\"\n  api_key: \"s3cret-api-key\"\n")));
  ASSERT_GE(daemon_->WaitForReports(4).size(), 4u);
  Result<HttpReply> scrape = Scrape(kMetricsListen);
  ASSERT_TRUE(scrape.ok()) << scrape.error().message();
  const std::string& text = scrape.value().body;

  for (const char* name : {"hopvane_path_reached{",
                           "hopvane_path_hops{",
                           "hopvane_path_last_measurement_timestamp_seconds{",
                           "hopvane_hop_loss_ratio{",
                           "hopvane_hop_onward_loss_ratio{",
                           "hopvane_hop_rtt_last_seconds{",
                           "hopvane_hop_rtt_avg_seconds{",
                           "hopvane_hop_rtt_best_seconds{",
                           "hopvane_hop_rtt_worst_seconds{",
                           "hopvane_path_loss_ratio{",
                           "hopvane_path_rtt_avg_seconds{",
                           "hopvane_path_rtt_worst_seconds{",
                           "hopvane_path_identity{",
                           "hopvane_path_identity_changes_total{",
                           "hopvane_hop_responder_info{",
                           "hopvane_hop_responder_answers{",
                           "hopvane_paths_hops_left_out 0",
                           "hopvane_metrics_max_series 200000",
                           "hopvane_link_probes_total{from=\"",
                           "hopvane_link_lost_probes_total{from=\"",
                           "hopvane_link_paths{from=\"",
                           "hopvane_link_paths_with_loss{from=\"",
                           "hopvane_links_left_out 0",
                           "hopvane_build_info{version=\"v",
                           "hopvane_targets 4",
                           "hopvane_measurements_started_total ",
                           "hopvane_measurements_completed_total ",
                           "hopvane_measurement_start_errors_total 0",
                           "hopvane_targets_skipped_total 0",
                           "hopvane_runs_skipped_total ",
                           "hopvane_measurements_in_progress ",
                           "hopvane_probes_sent_total{family=\"ipv4\"}",
                           "hopvane_probes_sent_total{family=\"ipv6\"}",
                           "hopvane_probes_answered_total{family=\"ipv4\"}",
                           "hopvane_probes_answered_total{family=\"ipv6\"}",
                           "hopvane_target_syncs_total{result=\"success\"} 0",
                           "hopvane_target_syncs_total{result=\"error\"} 1",
                           "hopvane_target_sync_last_success_timestamp_seconds 0",
                           "hopvane_result_lines_written_total ",
                           "hopvane_result_write_errors_total 0",
                           "hopvane_config_reloads_total{result=\"success\"} 0",
                           "hopvane_config_reloads_total{result=\"error\"} 0",
                           "hopvane_probe_rate_fits 1",
                           "process_cpu_seconds_total ",
                           "process_resident_memory_bytes ",
                           "process_open_fds ",
                           "process_threads ",
                           "process_start_time_seconds ",
                           "process_max_fds "}) {
    EXPECT_NE(text.find(std::string("\n") + name), std::string::npos) << name;
  }
  for (const char* secret : {"pa55w0rd", "s3cret", "syncer"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  const std::string file = dir_->path() + "/scrape.txt";
  std::ofstream(file) << text;
  SubprocessOptions check;
  check.argv = {"sh", "-c", "promtool check metrics < \"$0\"", file};
  Result<SubprocessResult> checked = RunSubprocess(check);
  ASSERT_TRUE(checked.ok());
  EXPECT_TRUE(checked.value().ExitedWith(0)) << checked.value().Describe();
  EXPECT_EQ(checked.value().stdoutText + checked.value().stderrText, "");
}

// A listening socket on the source host, holding `port` of 127.0.0.1.
UniqueFd HoldPort(const TestNet& net, int port) {
  UniqueFd fd;
  (void)net.InSource([&] {
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The daemon may just have closed the port, leaving it in TIME_WAIT.
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 1) != 0) {
      fd.reset();
    }
  });
  return fd;
}

struct ListenFault {
  const char* name;
  const char* listen;
  bool holdPort;
  const char* entry;
};

class MetricsListenFaultTest : public MetricsPrometheusTest, public ::testing::WithParamInterface<ListenFault> {};

TEST_P(MetricsListenFaultTest, IsLoggedAndMeasuringGoesOn) {
  const ListenFault& fault = GetParam();
  UniqueFd held;
  if (fault.holdPort) {
    held = HoldPort(*net_, 9469);
    ASSERT_TRUE(held.valid());
  }
  ASSERT_NO_FATAL_FAILURE(StartDaemon(Config(Listen(fault.listen))));
  EXPECT_TRUE(daemon_->WaitForEntry(fault.entry)) << ::testing::PrintToString(daemon_->Entries());
  // Both cycles of every target are measured and written.
  EXPECT_GE(daemon_->WaitForReports(8).size(), 8u);
  EXPECT_FALSE(daemon_->process().Ended());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsListenFaultTest,
    ::testing::Values(
        ListenFault{"NoPort", "127.0.0.1", false, "Metrics listen error: address \"127.0.0.1\": missing port"},
        ListenFault{"HostName", "localhost:9469", false,
                    "Metrics listen error: address \"localhost:9469\": not an IPv4 address"},
        ListenFault{"AddressNotOnThisHost", "192.0.2.77:9469", false,
                    "Metrics listen error: listen tcp 192.0.2.77:9469: bind: cannot assign requested address"},
        ListenFault{"PortInUse", kMetricsListen, true,
                    "Metrics listen error: listen tcp 127.0.0.1:9469: bind: address already in use"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MetricsPrometheusTest, ReloadsMoveTheListenerKeepItOnFailureAndCloseIt) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon(Config(Listen(kMetricsListen))));
  ASSERT_TRUE(Serves(kMetricsListen));
  auto reload = [&](const std::string& config, size_t nth) {
    daemon_->WriteConfig(config);
    ASSERT_TRUE(daemon_->Signal(SIGHUP).ok());
    ASSERT_TRUE(daemon_->WaitForEntry("Reload Finish", nth));
  };

  ASSERT_NO_FATAL_FAILURE(reload(Config(Listen("127.0.0.1:9470")), 1));
  EXPECT_TRUE(Serves("127.0.0.1:9470"));
  EXPECT_FALSE(Serves(kMetricsListen));

  // Back to a port that is taken now: logged, the listener stays where it was.
  UniqueFd held = HoldPort(*net_, 9469);
  ASSERT_TRUE(held.valid());
  ASSERT_NO_FATAL_FAILURE(reload(Config(Listen(kMetricsListen)), 2));
  EXPECT_EQ(
      CountEntries(daemon_->Entries(), "Metrics listen error: listen tcp 127.0.0.1:9469: bind: address already in use"),
      1u);
  EXPECT_TRUE(Serves("127.0.0.1:9470"));

  // Freed: the same file's next reload gets there.
  held.reset();
  ASSERT_NO_FATAL_FAILURE(reload(Config(Listen(kMetricsListen)), 3));
  EXPECT_TRUE(Serves(kMetricsListen));
  EXPECT_FALSE(Serves("127.0.0.1:9470"));
  Result<HttpReply> scrape = Scrape(kMetricsListen);
  ASSERT_TRUE(scrape.ok());
  EXPECT_NE(scrape.value().body.find("\nhopvane_config_reloads_total{result=\"success\"} 3\n"), std::string::npos);

  // A file that no longer parses changes nothing, the listener included.
  ASSERT_NO_FATAL_FAILURE(reload("targets: [\n", 4));
  EXPECT_TRUE(Serves(kMetricsListen));

  ASSERT_NO_FATAL_FAILURE(reload(Config(""), 5));
  EXPECT_FALSE(Serves(kMetricsListen));
  const size_t before = daemon_->Reports().size();
  EXPECT_GT(daemon_->WaitForReports(before + 4).size(), before) << "measuring goes on";
}

TEST_F(MetricsPrometheusTest, WithoutTheSectionNoPortIsOpenedAndNothingIsLogged) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon(Config("")));
  ASSERT_GE(daemon_->WaitForReports(4).size(), 4u);
  SubprocessOptions ss;
  ss.argv = net_->ExecArgv("src", {"ss", "-Hltn"});
  Result<SubprocessResult> listening = RunSubprocess(ss);
  ASSERT_TRUE(listening.ok());
  EXPECT_EQ(listening.value().stdoutText, "") << "listening sockets on the source host";
  for (const std::string& entry : daemon_->Entries()) EXPECT_EQ(entry.find("etrics"), std::string::npos) << entry;
}

}  // namespace
