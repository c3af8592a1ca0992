// labels: netns
// Links over a fleet, end to end: three daemons (three nodes) measure a
// few dozen destinations across the mesh of scripts/fleetnet, whose paths
// share some links and not others. One forward link drops a share of what
// it forwards: over two cycles, the link ranked first from the three
// daemons' counters summed as the fleet rule sums them (by from and to,
// with a floor of probes and at least two paths losing, as the report
// ranks them), and the link ranked first by hopvane-report over the three nodes' result files, is
// that link. With no drop, and with every router policing its ICMP
// answers, no link is ranked with loss. (bench/link_trials.sh runs many
// such trials and prints how often the first link was the right one.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "report/link_ranking.h"
#include "support/chromium.h"
#include "support/daemon_under_test.h"
#include "support/http_get.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_prometheus.h"
#include "support/testnet.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kNodes = 3;
constexpr int kDestinationsPerHost = 12;
constexpr int kFleetTargets = 2 * kDestinationsPerHost;

using LinkName = std::pair<std::string, std::string>;  // from, to

struct LinkTotals {
  double probes = 0;
  double lost = 0;
  double pathsWithLoss = 0;
};

SubprocessResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 60s) {
  SubprocessOptions options;
  options.argv = argv;
  options.timeout = timeout;
  Result<SubprocessResult> result = RunSubprocess(options);
  EXPECT_TRUE(result.ok()) << result.error().message();
  return result.ok() ? result.value() : SubprocessResult{};
}

std::string FleetScript() { return std::string(HOPVANE_SOURCE_DIR) + "/scripts/fleetnet"; }

// The link series of one scrape: family -> link -> value.
std::map<std::string, std::map<LinkName, double>> LinkSeries(const std::string& text) {
  static const std::regex sample(R"re(^(hopvane_link_\w+)\{from="([^"]*)",to="([^"]*)"\} (\S+)$)re");
  std::map<std::string, std::map<LinkName, double>> series;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_match(line, match, sample)) series[match[1]][{match[2], match[3]}] = std::stod(match[4]);
  }
  return series;
}

class FleetLinksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      setup_ = Error("needs root");
      return;
    }
    prefix_ = "fl" + std::to_string(::getpid() % 100000);
    SubprocessResult up = RunCommand({FleetScript(), "up", prefix_, std::to_string(kDestinationsPerHost)});
    if (!up.ExitedWith(0)) {
      setup_ = Error("fleetnet up: " + up.stderrText);
      return;
    }
    SubprocessResult addrs = RunCommand({FleetScript(), "addrs", prefix_});
    std::istringstream in(addrs.stdoutText);
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) addrs_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    Result<std::unique_ptr<TempDir>> dir = TempDir::Make("fleet");
    if (!dir.ok()) {
      setup_ = dir.error();
      return;
    }
    dir_ = std::move(dir.value());
    std::istringstream dests(addrs_["DESTS"]);
    std::string targets;
    for (std::string dest; dests >> dest;) dests_.push_back(dest);
    for (int node = 1; node <= kNodes; ++node) {
      const std::string nodeDir = dir_->File("n" + std::to_string(node));
      fs::create_directory(nodeDir);
      auto daemon = std::make_unique<DaemonUnderTest>(nodeDir);
      std::string config = "node_name: n" + std::to_string(node) +
                           "\ninterval: 3\nmax_hops: 6\nping_count: 10\ntimeout_ms: 300\nmetrics:\n  listen: \"" +
                           kMetricsListen + "\"\ntargets:\n";
      for (const std::string& dest : dests_) {
        config += "  - {src: " + addrs_["SRC" + std::to_string(node)] + ", dst: " + dest + ", target_node: " + dest +
                  ", operator: op}\n";
      }
      daemon->WriteConfig(config);
      const std::vector<std::string> argv = {"ip", "netns", "exec", Namespace("s" + std::to_string(node))};
      std::vector<std::string> wrapped = argv;
      for (const std::string& arg : daemon->Argv()) wrapped.push_back(arg);
      Status started = daemon->Start(wrapped);
      if (!started.ok()) {
        setup_ = started;
        return;
      }
      daemons_.push_back(std::move(daemon));
    }
    setup_ = Status::Ok();
  }

  static void TearDownTestSuite() {
    daemons_.clear();
    if (!prefix_.empty()) (void)RunCommand({FleetScript(), "down", prefix_});
    dir_.reset();
  }

  void SetUp() override {
    if (!setup_.ok()) GTEST_SKIP() << setup_.message();
    ASSERT_TRUE(RunCommand({FleetScript(), "clear", prefix_}).ExitedWith(0));
  }

  static std::string Namespace(const std::string& host) { return prefix_ + "-" + host; }

  static std::string Scrape(int node) {
    Result<HttpReply> reply = Error("not run");
    std::thread([&] {
      Status entered = EnterNetworkNamespace(Namespace("s" + std::to_string(node)));
      if (!entered.ok()) {
        reply = entered.error();
        return;
      }
      reply = HttpGet(std::string("http://") + kMetricsListen + "/metrics", 5s);
    }).join();
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    return reply.ok() ? reply.value().body : std::string();
  }

  // Waits until every daemon has written `lines` result lines.
  static void WaitForLines(const std::vector<size_t>& lines) {
    for (int node = 0; node < kNodes; ++node) {
      ASSERT_GE(daemons_[node]->WaitForReports(lines[node], 120s).size(), lines[node]) << "node " << node + 1;
    }
  }
  static std::vector<size_t> LineCounts() {
    std::vector<size_t> counts;
    for (auto& daemon : daemons_) counts.push_back(daemon->Reports().size());
    return counts;
  }
  static std::vector<size_t> Plus(std::vector<size_t> counts, size_t more) {
    for (size_t& count : counts) count += more;
    return counts;
  }

  struct Window {
    std::map<LinkName, LinkTotals> links;  // summed over the nodes
    std::string reportDir;                 // the nodes' result lines of the window
  };

  // Two cycles of every node after the one in progress (which may have
  // begun before the fault) has ended.
  static Window MeasureTwoCycles(const std::string& name) {
    Window window;
    std::vector<size_t> start = Plus(LineCounts(), kFleetTargets);
    WaitForLines(start);
    start = LineCounts();
    std::vector<std::map<std::string, std::map<LinkName, double>>> first, middle, last;
    for (int node = 1; node <= kNodes; ++node) first.push_back(LinkSeries(Scrape(node)));
    WaitForLines(Plus(start, kFleetTargets));
    for (int node = 1; node <= kNodes; ++node) middle.push_back(LinkSeries(Scrape(node)));
    WaitForLines(Plus(start, 2 * kFleetTargets));
    for (int node = 1; node <= kNodes; ++node) last.push_back(LinkSeries(Scrape(node)));
    for (int node = 0; node < kNodes; ++node) {
      // As rate() sums a counter: what it gained in the window, on every
      // node, added up by link.
      for (const auto& [link, probes] : last[node]["hopvane_link_probes_total"]) {
        LinkTotals& totals = window.links[link];
        totals.probes += probes - first[node]["hopvane_link_probes_total"][link];
        totals.lost +=
            last[node]["hopvane_link_lost_probes_total"][link] - first[node]["hopvane_link_lost_probes_total"][link];
        totals.pathsWithLoss += std::max(middle[node]["hopvane_link_paths_with_loss"][link],
                                         last[node]["hopvane_link_paths_with_loss"][link]);
      }
    }
    window.reportDir = dir_->File("window-" + name);
    fs::create_directory(window.reportDir);
    for (int node = 0; node < kNodes; ++node) {
      std::ofstream out(window.reportDir + "/n" + std::to_string(node + 1) + ".log");
      const std::vector<nlohmann::json> reports = daemons_[node]->Reports();
      for (size_t i = start[node]; i < reports.size() && i < start[node] + 2 * kFleetTargets; ++i) {
        out << reports[i].dump() << "\n";
      }
    }
    return window;
  }

  // The first link as the rule ranks them, and as the report does: first
  // the links crossed by kMinLinkProbes probes or more with at least
  // kMinLossyPaths paths losing ("ranked with loss"), by loss ratio; then
  // the rest by loss ratio. `withLoss` says whether the first one is
  // ranked with loss; "" when no link lost a probe.
  static LinkName FirstByMetrics(const Window& window, double* ratio, bool* withLoss) {
    LinkName first;
    *ratio = 0;
    *withLoss = false;
    for (const auto& [link, totals] : window.links) {
      if (totals.lost <= 0 || totals.probes <= 0) continue;
      const bool ranked = totals.probes >= kMinLinkProbes && totals.pathsWithLoss >= kMinLossyPaths;
      const double share = totals.lost / totals.probes;
      if ((ranked && !*withLoss) || (ranked == *withLoss && share > *ratio)) {
        *ratio = share;
        *withLoss = ranked;
        first = link;
      }
    }
    return first;
  }

  // The first row of the report's link table over the window's files, and
  // whether the report ranks it with loss (its loss cell marked).
  static LinkName FirstByReport(const Window& window, bool* withLoss) {
    const std::string page = window.reportDir + ".html";
    SubprocessResult run = RunCommand({HOPVANE_REPORT_BINARY, "-o", page, window.reportDir});
    EXPECT_TRUE(run.ExitedWith(0)) << run.stderrText;
    static const std::regex firstRow(
        R"re(<tr data-from="([^"]*)" data-to="([^"]*)" data-loss="[^"]*"><td class="n">1</td><td>[^<]*</td><td>[^<]*</td><td class="n( bad)?">)re");
    const std::string text = ReadTextFile(page);
    std::smatch match;
    if (!std::regex_search(text, match, firstRow)) {
      ADD_FAILURE() << "no link table in " << page;
      return {};
    }
    *withLoss = match[3].matched;
    return {match[1], match[2]};
  }

  // Whether `link` names the forward link A>B: B's address, or for a
  // destination host one of its addresses, after A's.
  static bool Names(const LinkName& link, const std::string& a, const std::string& b) {
    if (link.first != addrs_["ID_" + Upper(a)]) return false;
    if (b == "da" || b == "db") return link.second.starts_with(b == "da" ? "10.100.1." : "10.100.2.");
    return link.second == addrs_["ID_" + Upper(b)];
  }
  static std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }

  static std::string Describe(const Window& window) {
    std::string text;
    for (const auto& [link, totals] : window.links) {
      if (totals.lost <= 0) continue;
      text += link.first + " -> " + link.second + ": " + std::to_string(totals.lost) + " of " +
              std::to_string(totals.probes) + ", paths losing " + std::to_string(totals.pathsWithLoss) + "\n";
    }
    return text;
  }

  // The report page of `window` in Chromium: no script error, `first` the
  // first row of the link table, and its line in the picture drawn in a
  // colour of loss (the colour of none is the first of the loss key's). The
  // page and its screenshot stay beside the test binary (fleet-links.*).
  static void ExpectPageShowsInChromium(const Window& window, const LinkName& first) {
    if (::access(kChromium, X_OK) != 0) return;
    const std::string page = (fs::current_path() / "fleet-links.html").string();
    fs::copy_file(window.reportDir + ".html", page, fs::copy_options::overwrite_existing);
    const std::string probed = dir_->File("probed.html");
    std::ofstream(probed) << WithErrorCatcher(ReadTextFile(page));
    SubprocessResult dump = RunCommand(Chromium(dir_->File("profile-dom"), {"--dump-dom", "file://" + probed}), 120s);
    ASSERT_TRUE(dump.ExitedWith(0)) << dump.stderrText;
    const std::string& dom = dump.stdoutText;
    EXPECT_EQ(dom.find("<div class=\"js-error\">"), std::string::npos);
    const std::string row = "<tr data-from=\"" + first.first + "\" data-to=\"" + first.second + "\"";
    const size_t table = dom.find("<table id=\"link-table\">");
    ASSERT_NE(table, std::string::npos);
    EXPECT_EQ(dom.find("<tr data-from=", table), dom.find(row, table)) << "first row";
    const size_t line = dom.find("data-from=\"" + first.first + "\" data-to=\"" + first.second + "\"",
                                 dom.find("<svg class=\"links\""));
    ASSERT_NE(line, std::string::npos) << "no line for the link";
    const size_t stroke = dom.rfind("stroke=\"", line);
    EXPECT_NE(dom.substr(stroke, 17), "stroke=\"#1a9641\"") << "drawn as lossless";
    const std::string screenshot = (fs::current_path() / "fleet-links.png").string();
    SubprocessResult shot =
        RunCommand(Chromium(dir_->File("profile-shot"),
                            {"--window-size=1200,1400", "--screenshot=" + screenshot, "file://" + page}),
                   120s);
    EXPECT_TRUE(shot.ExitedWith(0)) << shot.stderrText;
  }

  static inline Status setup_ = Error("not set up");
  static inline std::string prefix_;
  static inline std::map<std::string, std::string> addrs_;
  static inline std::vector<std::string> dests_;
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::vector<std::unique_ptr<DaemonUnderTest>> daemons_;
};

TEST_F(FleetLinksTest, DroppingLinkRanksFirstInTheSummedCountersAndInTheReport) {
  std::vector<std::string> links;
  std::istringstream in(addrs_["LINKS"]);
  for (std::string link; in >> link;) links.push_back(link);
  ASSERT_EQ(links.size(), 10u);
  const unsigned seed = std::random_device()();
  std::mt19937 pick(seed);
  // One link at random, a fifth dropped: the trials of many links and
  // shares are bench/link_trials.sh's.
  for (int trial = 0; trial < 1; ++trial) {
    const std::string link = links[pick() % links.size()];
    const std::string a = link.substr(0, link.find('>')), b = link.substr(link.find('>') + 1);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + a + " drops 20 % of what it forwards to " + b);
    ASSERT_TRUE(RunCommand({FleetScript(), "drop", prefix_, a, b, "20"}).ExitedWith(0));
    const Window window = MeasureTwoCycles("drop-" + std::to_string(trial));
    double ratio = 0;
    bool ranked = false;
    const LinkName byMetrics = FirstByMetrics(window, &ratio, &ranked);
    EXPECT_TRUE(Names(byMetrics, a, b)) << "metrics rank first " << byMetrics.first << " -> " << byMetrics.second
                                        << " (" << ratio << ")\n"
                                        << Describe(window);
    EXPECT_GT(ratio, 0.05) << "above the alert's threshold";
    bool withLoss = false;
    const LinkName byReport = FirstByReport(window, &withLoss);
    EXPECT_TRUE(Names(byReport, a, b)) << "the report ranks first " << byReport.first << " -> " << byReport.second;
    ExpectPageShowsInChromium(window, byReport);
    ASSERT_TRUE(RunCommand({FleetScript(), "clear", prefix_}).ExitedWith(0));
  }
}

// No drop, then every router policing its answers to 5 a second: their
// own hops lose, their links do not.
TEST_F(FleetLinksTest, NoLinkLosesWithoutADropNorBehindRoutersThatPoliceTheirAnswers) {
  for (const bool police : {false, true}) {
    SCOPED_TRACE(police ? "routers police their answers" : "no fault");
    if (police) {
      ASSERT_TRUE(RunCommand({FleetScript(), "police", prefix_, "5"}).ExitedWith(0));
    }
    const Window window = MeasureTwoCycles(police ? "police" : "clean");
    double ratio = 0;
    bool ranked = true;
    (void)FirstByMetrics(window, &ratio, &ranked);
    EXPECT_FALSE(ranked) << Describe(window);
    bool withLoss = true;
    (void)FirstByReport(window, &withLoss);
    EXPECT_FALSE(withLoss);
    if (police) {
      // The policing did bite: some hop of the window lost its answers.
      size_t hopsLosing = 0, lines = 0;
      for (const auto& entry : fs::directory_iterator(window.reportDir)) {
        std::ifstream file(entry.path());
        for (std::string line; std::getline(file, line); ++lines) {
          const nlohmann::json report = nlohmann::json::parse(line);
          for (const nlohmann::json& hop : report["Hops"]) {
            if (hop["Loss"].get<double>() > 0) ++hopsLosing;
          }
        }
      }
      EXPECT_EQ(lines, static_cast<size_t>(kNodes * 2 * kFleetTargets));
      EXPECT_GT(hopsLosing, 10u) << "the routers' own answers were limited";
    }
  }
}

}  // namespace
