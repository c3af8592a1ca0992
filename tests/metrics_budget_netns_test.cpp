// labels: netns
// The budget of series with the real daemon, the routed test network and a
// real Prometheus: 1000 targets on the shared engine and a metrics.max_series
// that bites. Router 1 spreads the destinations over r2 and r2b per flow;
// some destinations lose a fifth of what reaches them, some are silent, and
// the route of one moves to the other branch between cycles: every path
// keeps its path series, every path in trouble (not reached, losing,
// changed lately) has its hop series, the left-out gauge counts exactly the
// paths without, and joining the responders into a path's hop series gives
// its result line.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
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

constexpr int kBudgetTargets = 1000;
// The path series of 1000 paths are about 8000, and their links (one to
// each destination, a few shared) about 4000 more: what is left gives a few
// dozen paths of 4 hops their hop series, the 21 in trouble first.
constexpr int kMaxSeries = 14500;
// Which of ManyDestinations are lossy, silent and moved.
constexpr int kLossy[] = {11, 222, 333, 444, 555, 666, 777, 888, 901, 999};
constexpr int kSilent[] = {10, 100, 200, 300, 400, 500, 600, 700, 800, 900};
constexpr int kMoved = 950;
const std::string kPath = "instance, job, target_node, operator, src, dst, protocol, port";


class MetricsBudgetTest : public DaemonInTestNet {
 protected:
  static void SetUpTestSuite() {
    DaemonInTestNet::SetUpTestSuite();
    if (!net_->ok()) return;
    // The many destinations' routes first: "multipath" spreads them too.
    setup_ = AddManyDestinations(*net_);
    if (setup_.ok()) setup_ = net_->Script({"multipath"}).status();
  }
  static void TearDownTestSuite() {
    DaemonInTestNet::TearDownTestSuite();
    destinations_.clear();
  }

  void SetUp() override {
    DaemonInTestNet::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(setup_.ok()) << setup_.error().message();
    destinations_ = ManyDestinations(4, kBudgetTargets);
  }
  void TearDown() override {
    prometheus_.reset();
    DaemonInTestNet::TearDown();
    if (!net_->ok()) return;
    (void)net_->Script({"clear"});
    (void)Nft("dst", "delete table inet budget_test");
    (void)Ip("r1", {"route", "del", destinations_[kMoved] + "/32"});
  }

  static Status Run(const std::vector<std::string>& argv) {
    SubprocessOptions options;
    options.argv = argv;
    Result<SubprocessResult> result = RunSubprocess(options);
    if (!result.ok()) return result.error();
    if (!result.value().ExitedWith(0)) return Error(result.value().Describe());
    return Status::Ok();
  }
  static Status Nft(const std::string& host, const std::string& script) {
    return Run(net_->ExecArgv(host, {"nft", script}));
  }
  static Status Ip(const std::string& host, std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return Run(net_->ExecArgv(host, args));
  }

  static std::string Set(const int* indices, size_t count) {
    std::string set;
    for (size_t i = 0; i < count; ++i) set += (i ? ", " : "") + destinations_[indices[i]];
    return "{ " + set + " }";
  }

  // The destination drops a fifth of what reaches the lossy ones (at
  // random) and all of what reaches the silent ones.
  static Status MakeLossyAndSilent() {
    return Nft("dst", "add table inet budget_test; "
                      "add chain inet budget_test prerouting { type filter hook prerouting priority -20; }; "
                      "add rule inet budget_test prerouting ip daddr " +
                          Set(kLossy, std::size(kLossy)) +
                          " numgen random mod 100 < 20 drop; "
                          "add rule inet budget_test prerouting ip daddr " +
                          Set(kSilent, std::size(kSilent)) + " drop");
  }

  void StartDaemon() {
    std::string config = "interval: 5\nmax_hops: 6\nping_count: 5\ntimeout_ms: 300\nprobe_sockets: shared\n"
                         "metrics:\n  listen: \"" +
                         std::string(kMetricsListen) + "\"\n  max_series: " + std::to_string(kMaxSeries) + "\ntargets:\n";
    for (int i = 0; i < kBudgetTargets; ++i) {
      config += "  - {dst: " + destinations_[i] + ", target_node: t" + std::to_string(i) + ", operator: op}\n";
    }
    daemon_->WriteConfig(config);
    ASSERT_NO_FATAL_FAILURE(StartOnSource());
    prometheus_ = std::make_unique<TestPrometheus>(*net_, "src", dir_->path() + "/prometheus",
                                                   std::vector<std::string>{kMetricsListen});
    Status started = prometheus_->Start();
    ASSERT_TRUE(started.ok()) << started.error().message();
  }

  json Query(const std::string& expr, double at) {
    Result<json> answer = prometheus_->Query(expr, at);
    EXPECT_TRUE(answer.ok()) << expr << ": " << (answer.ok() ? "" : answer.error().message());
    return answer.ok() ? answer.value() : json::array();
  }

  // The target_node of every series of `vector`.
  static std::set<std::string> Nodes(const json& vector) {
    std::set<std::string> nodes;
    for (const json& sample : vector) nodes.insert(sample["metric"].value("target_node", ""));
    return nodes;
  }

  // An instant a scrape after now, by which Prometheus holds one scrape of
  // every path.
  double Instant() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1500ms);
      // The daemon logs a line per run: its log pipe must be read, or a
      // full pipe stops its cycles.
      (void)daemon_->process().StderrSoFar();
      const double at =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 1.2;
      Result<json> paths = prometheus_->Query("count(hopvane_path_hops)", at);
      if (paths.ok() && !paths.value().empty() && SampleValue(paths.value()[0]) == kBudgetTargets) return at;
    }
    ADD_FAILURE() << "Prometheus never held all " << kBudgetTargets << " paths";
    return 0;
  }

  // What every scrape must show, whatever the cycle.
  void ExpectEveryPathAndTroubleFirst(double at) {
    for (const char* name : {"hopvane_path_hops", "hopvane_path_reached", "hopvane_path_loss_ratio",
                             "hopvane_path_identity", "hopvane_path_identity_changes_total",
                             "hopvane_path_last_measurement_timestamp_seconds"}) {
      EXPECT_EQ(Query(name, at).size(), static_cast<size_t>(kBudgetTargets)) << name << ": every path, whatever the budget";
    }
    const std::set<std::string> withHops = Nodes(Query("count by (" + kPath + ") (hopvane_hop_loss_ratio)", at));
    EXPECT_LT(withHops.size(), static_cast<size_t>(kBudgetTargets)) << "the budget bites";
    EXPECT_GT(withHops.size(), 21u) << "and leaves room beyond the paths in trouble";
    const json leftOut = Query("hopvane_paths_hops_left_out", at);
    ASSERT_EQ(leftOut.size(), 1u);
    EXPECT_EQ(SampleValue(leftOut[0]), kBudgetTargets - static_cast<double>(withHops.size())) << "left out is what is missing";

    const std::set<std::string> unreached = Nodes(Query("hopvane_path_reached == 0", at));
    const std::set<std::string> losing = Nodes(Query("hopvane_path_loss_ratio > 0", at));
    // Changed lately: within the last two intervals, so within the last
    // three reports of the path.
    const std::set<std::string> changed = Nodes(Query("changes(hopvane_path_identity_changes_total[8s]) > 0", at));
    EXPECT_GE(unreached.size(), std::size(kSilent));
    for (const std::set<std::string>* trouble : {&unreached, &losing, &changed}) {
      for (const std::string& node : *trouble) EXPECT_EQ(withHops.count(node), 1u) << node << " has no hop series";
    }
    // Whole or absent: a path with hop series has one per hop.
    for (const json& sample :
         Query("count by (" + kPath + ") (hopvane_hop_onward_loss_ratio) != on (" + kPath + ") hopvane_path_hops", at)) {
      ADD_FAILURE() << "hop series of a path not whole: " << sample.dump();
    }
  }

  // The result line of `node` measured at `started`.
  json ReportOf(const std::string& node, double started) {
    const std::time_t when = static_cast<std::time_t>(started);
    for (const json& report : daemon_->Reports()) {
      if (report.value("TargetNode", "") == node &&
          ParseResultTimestamp(report.value("Timestamp", "")) == when) {
        return report;
      }
    }
    return json();
  }

  static inline Status setup_;
  static inline std::vector<std::string> destinations_;
  std::unique_ptr<TestPrometheus> prometheus_;
};

TEST_F(MetricsBudgetTest, EveryPathIsServedAndThePathsInTroubleHaveTheirHops) {
  ASSERT_TRUE(MakeLossyAndSilent().ok());
  ASSERT_NO_FATAL_FAILURE(StartDaemon());

  // Two cycles as they are.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const double at = Instant();
    ASSERT_NE(at, 0);
    ExpectEveryPathAndTroubleFirst(at);
    EXPECT_GE(Nodes(Query("hopvane_path_loss_ratio > 0 < 1", at)).size(), 1u) << "some lossy path lost a probe";
    for (int second = 0; second < 5; ++second) {
      std::this_thread::sleep_for(1s);
      (void)daemon_->process().StderrSoFar();
    }
  }

  // The route of one destination moves to the other branch: other
  // responders at TTL 2 and 3. Its path has its hop series while the
  // change is new.
  const std::string moved = "t" + std::to_string(kMoved);
  std::string branch;
  for (const json& report : daemon_->Reports()) {
    if (report.value("TargetNode", "") == moved) {
      branch = MultipathBranchOf(*net_, 4, HopHostsOf(report), destinations_[kMoved]);
    }
  }
  ASSERT_TRUE(branch == "r2" || branch == "r2b") << "branch '" << branch << "'";
  const std::string to = branch == "r2" ? "r2b" : "r2";
  ASSERT_TRUE(Ip("r1", {"route", "add", destinations_[kMoved] + "/32", "via", Addr(to == "r2" ? "HOP2_4" : "MP_HOP2_4"),
                        "dev", to == "r2" ? "east" : "east2"})
                  .ok());
  // A run that went on while the route moved may mix the branches: wait
  // for a report all on the new one.
  const std::string newHop2 = Addr(to == "r2" ? "HOP2_4" : "MP_HOP2_4");
  const std::string hop2Query = "hopvane_hop_responder_info{target_node=\"" + moved + "\", ttl=\"2\"}";
  double at = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    at = Instant();
    const json hop2 = Query(hop2Query, at);
    if (Nodes(Query("changes(hopvane_path_identity_changes_total[8s]) > 0", at)).count(moved) && hop2.size() == 1 &&
        hop2[0]["metric"]["host"] == newHop2) {
      break;
    }
  }
  ASSERT_EQ(Nodes(Query("changes(hopvane_path_identity_changes_total[8s]) > 0", at)).count(moved), 1u)
      << Query("{target_node=\"" + moved + "\", __name__=~\"hopvane_path_.*\"}", at).dump() << "\n"
      << Query("max(hopvane_path_last_measurement_timestamp_seconds)", at).dump() << "\n"
      << Query("hopvane_measurements_in_progress", at).dump() << "\n"
      << Query("hopvane_runs_skipped_total", at).dump() << "\n"
      << ::testing::PrintToString(daemon_->Entries().size()) << " entries, last: "
      << (daemon_->Entries().empty() ? "" : daemon_->Entries().back()) << "\n"
      << daemon_->Reports().size() << " reports";
  ExpectEveryPathAndTroubleFirst(at);
  EXPECT_EQ(SampleValue(Query("hopvane_path_hops{target_node=\"" + moved + "\"}", at).at(0)), 4);
  const json hop2 = Query(hop2Query, at);
  ASSERT_EQ(hop2.size(), 1u);
  EXPECT_EQ(hop2[0]["metric"]["host"], newHop2) << "the new branch";

  // The hop table of the moved path by PromQL: the TTL's values with the
  // responders joined in. It equals the result line of the same report.
  const std::string selector = "{target_node=\"" + moved + "\"}";
  const json started = Query("hopvane_path_last_measurement_timestamp_seconds" + selector, at);
  ASSERT_EQ(started.size(), 1u);
  const json report = ReportOf(moved, SampleValue(started[0]));
  ASSERT_FALSE(report.is_null()) << "no result line of " << moved;
  const json table = Query("hopvane_hop_loss_ratio" + selector + " * on (" + kPath +
                               ", ttl) group_left (host) hopvane_hop_responder_info",
                           at);
  const json answers = Query("hopvane_hop_responder_answers" + selector, at);
  std::map<int64_t, std::pair<std::string, double>> rows;
  for (const json& sample : table) {
    rows[std::stoll(sample["metric"]["ttl"].get<std::string>())] = {sample["metric"]["host"], SampleValue(sample)};
  }
  std::map<int64_t, double> answered;
  for (const json& sample : answers) answered[std::stoll(sample["metric"]["ttl"].get<std::string>())] += SampleValue(sample);
  ASSERT_EQ(rows.size(), report["Hops"].size()) << report.dump();
  for (const json& hop : report["Hops"]) {
    const int64_t ttl = hop["TTL"];
    SCOPED_TRACE("ttl " + std::to_string(ttl));
    EXPECT_EQ(rows[ttl].first, hop["Host"].get<std::string>());
    EXPECT_NEAR(rows[ttl].second, hop["Loss"].get<double>() / 100, 1e-6);
    EXPECT_NEAR(answered[ttl], hop["Snt"].get<double>() * (1 - hop["Loss"].get<double>() / 100), 1e-3);
  }
}

}  // namespace
