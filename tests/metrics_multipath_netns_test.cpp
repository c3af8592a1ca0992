// labels: netns
// Series identities behind balancing routers, with the real daemon and a
// real Prometheus. Router 1 spreads the many destinations over r2 and r2b
// per flow ("testnet multipath"), and one destination per packet (nftables
// numgen into the mark, the mark into a routing table per branch): each
// per-flow path shows its branch's responder at each TTL, the per-packet
// path shows both branches' responders at TTL 2 and 3 with answers that add
// up to the hop's, and from cycle to cycle no value series ends or starts.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_in_testnet.h"
#include "support/multipath_branch.h"
#include "support/router_limits.h"
#include "support/test_prometheus.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kPerFlow = 30;
constexpr int kPingCount = 4;


Status Run(const std::vector<std::string>& argv) {
  SubprocessOptions options;
  options.argv = argv;
  Result<SubprocessResult> result = RunSubprocess(options);
  if (!result.ok()) return result.error();
  if (!result.value().ExitedWith(0)) return Error(result.value().Describe());
  return Status::Ok();
}

// Router 1 sends what goes to `destination` through r2 and r2b in turn,
// packet by packet: every forwarded probe (TTL above 1) takes the next
// number of a counter, its parity picks the branch's routing table.
Status BalancePerPacket(const TestNet& net, const std::string& destination) {
  const std::string script =
      "add table ip per_packet; "
      "add chain ip per_packet prerouting { type filter hook prerouting priority -150; }; "
      "add rule ip per_packet prerouting ip daddr " +
      destination + " ip ttl > 1 meta mark set numgen inc mod 2 offset 1";
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"nft", script},
           {"ip", "route", "add", destination + "/32", "via", net.Addr("HOP2_4"), "dev", "east", "table", "101"},
           {"ip", "route", "add", destination + "/32", "via", net.Addr("MP_HOP2_4"), "dev", "east2", "table", "102"},
           {"ip", "rule", "add", "fwmark", "1", "table", "101"},
           {"ip", "rule", "add", "fwmark", "2", "table", "102"}}) {
    if (Status status = Run(net.ExecArgv("r1", argv)); !status.ok()) return status;
  }
  return Status::Ok();
}

class MetricsMultipathTest : public DaemonInTestNet {
 protected:
  static void SetUpTestSuite() {
    DaemonInTestNet::SetUpTestSuite();
    if (!net_->ok()) return;
    // The many destinations' routes first: "multipath" spreads them too.
    setup_ = AddManyDestinations(*net_);
    if (setup_.ok()) setup_ = net_->Script({"multipath"}).status();
    if (setup_.ok()) setup_ = BalancePerPacket(*net_, PerPacketDestination());
  }

  void SetUp() override {
    DaemonInTestNet::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(setup_.ok()) << setup_.error().message();
  }
  void TearDown() override {
    prometheus_.reset();
    DaemonInTestNet::TearDown();
  }

  static std::string PerPacketDestination() { return ManyDestinations(4, kPerFlow + 1).back(); }

  json Query(const std::string& expr, double at) {
    Result<json> answer = prometheus_->Query(expr, at);
    EXPECT_TRUE(answer.ok()) << expr << ": " << (answer.ok() ? "" : answer.error().message());
    return answer.ok() ? answer.value() : json::array();
  }

  // An instant just past, by which Prometheus holds a scrape of all paths.
  double Instant() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1500ms);
      const double at =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 1.2;
      Result<json> paths = prometheus_->Query("count(hopvane_hop_rtt_avg_seconds{ttl=\"4\"})", at);
      if (paths.ok() && !paths.value().empty() && SampleValue(paths.value()[0]) == kPerFlow + 1) return at;
    }
    ADD_FAILURE() << "Prometheus never held every path reached";
    return 0;
  }

  // Every value series at `at`, as family and labels: path series and hop
  // series, not the responders.
  std::set<std::string> ValueSeries(double at) {
    std::set<std::string> series;
    for (const json& sample : Query("{__name__=~\"hopvane_(path|hop)_.*\", __name__!~\"hopvane_hop_responder_.*\"}",
                                    at)) {
      series.insert(sample["metric"].dump());
    }
    return series;
  }

  static inline Status setup_;
  std::unique_ptr<TestPrometheus> prometheus_;
};

TEST_F(MetricsMultipathTest, RespondersFollowTheBranchesAndValueSeriesLast) {
  const std::vector<std::string> destinations = ManyDestinations(4, kPerFlow + 1);
  std::string config = "interval: 2\nmax_hops: 6\nping_count: " + std::to_string(kPingCount) +
                       "\ntimeout_ms: 500\nprobe_sockets: shared\nmetrics:\n  listen: \"" + kMetricsListen +
                       "\"\ntargets:\n";
  for (const std::string& dst : destinations) config += "  - {dst: " + dst + ", target_node: " + dst + "}\n";
  daemon_->WriteConfig(config);
  ASSERT_NO_FATAL_FAILURE(StartOnSource());
  prometheus_ = std::make_unique<TestPrometheus>(*net_, "src", dir_->path() + "/prometheus",
                                                 std::vector<std::string>{kMetricsListen});
  ASSERT_TRUE(prometheus_->Start().ok());

  // Past the first cycle, whose probes may meet neighbours not yet resolved.
  std::this_thread::sleep_for(4s);
  const double first = Instant();
  ASSERT_NE(first, 0);
  const std::set<std::string> valuesAtFirst = ValueSeries(first);
  ASSERT_FALSE(valuesAtFirst.empty());

  // Per flow: each path's responders are its branch's, one per TTL, as its
  // result lines say.
  std::map<std::string, std::string> branchOf;
  for (const json& report : daemon_->Reports()) {
    const std::string dst = report["DestAddress"];
    if (dst == PerPacketDestination()) continue;
    branchOf[dst] = MultipathBranchOf(*net_, 4, HopHostsOf(report), dst);
  }
  std::map<std::string, std::map<std::string, std::set<std::string>>> responders;  // dst -> ttl -> hosts
  for (const json& sample : Query("hopvane_hop_responder_info", first)) {
    responders[sample["metric"]["dst"]][sample["metric"]["ttl"]].insert(sample["metric"]["host"].get<std::string>());
  }
  std::map<std::string, int> pathsPerBranch;
  for (int i = 0; i < kPerFlow; ++i) {
    const std::string& dst = destinations[i];
    SCOPED_TRACE(dst);
    const std::string& branch = branchOf[dst];
    ASSERT_TRUE(branch == "r2" || branch == "r2b") << "branch '" << branch << "'";
    ++pathsPerBranch[branch];
    const bool second = branch == "r2b";
    EXPECT_EQ(responders[dst], (std::map<std::string, std::set<std::string>>{
                                   {"1", {Addr("HOP1_4")}},
                                   {"2", {Addr(second ? "MP_HOP2_4" : "HOP2_4")}},
                                   {"3", {Addr(second ? "MP_HOP3_4" : "HOP3_4")}},
                                   {"4", {dst}}}));
  }
  EXPECT_GT(pathsPerBranch["r2"], 0);
  EXPECT_GT(pathsPerBranch["r2b"], 0);

  // Per packet: TTL 2 and 3 answered from both branches, the answers of
  // the two adding up to the hop's.
  const std::string perPacket = PerPacketDestination();
  EXPECT_EQ(responders[perPacket]["2"], (std::set<std::string>{Addr("HOP2_4"), Addr("MP_HOP2_4")}));
  EXPECT_EQ(responders[perPacket]["3"], (std::set<std::string>{Addr("HOP3_4"), Addr("MP_HOP3_4")}));
  const std::string selector = "{dst=\"" + perPacket + "\"}";
  for (const char* ttl : {"2", "3"}) {
    SCOPED_TRACE(std::string("ttl ") + ttl);
    const json answers = Query("hopvane_hop_responder_answers{dst=\"" + perPacket + "\", ttl=\"" + ttl + "\"}", first);
    ASSERT_EQ(answers.size(), 2u);
    const json loss = Query("hopvane_hop_loss_ratio{dst=\"" + perPacket + "\", ttl=\"" + ttl + "\"}", first);
    ASSERT_EQ(loss.size(), 1u);
    EXPECT_NEAR(SampleValue(answers[0]) + SampleValue(answers[1]), kPingCount * (1 - SampleValue(loss[0])), 1e-6);
    EXPECT_GT(SampleValue(answers[0]), 0);
    EXPECT_GT(SampleValue(answers[1]), 0);
  }

  // Cycles later: the same value series, none ended, none started; the
  // identities held.
  std::this_thread::sleep_for(5s);
  const double later = Instant();
  ASSERT_NE(later, 0);
  EXPECT_EQ(ValueSeries(later), valuesAtFirst);
  const json changes = Query("hopvane_path_identity_changes_total - hopvane_path_identity_changes_total offset " +
                                 std::to_string(static_cast<int>(later - first)) + "s",
                             later);
  ASSERT_EQ(changes.size(), static_cast<size_t>(kPerFlow + 1));
  for (const json& sample : changes) EXPECT_EQ(SampleValue(sample), 0) << sample.dump();
  const json timestamps = Query("hopvane_path_last_measurement_timestamp_seconds" + selector, later);
  const json before = Query("hopvane_path_last_measurement_timestamp_seconds" + selector, first);
  ASSERT_EQ(timestamps.size(), 1u);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_GT(SampleValue(timestamps[0]), SampleValue(before[0])) << "the later instant is of a later report";
}

}  // namespace
