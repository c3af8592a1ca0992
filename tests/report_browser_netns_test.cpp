// labels: netns
// hopvane-report end to end: the real daemon measures the routed test
// network for several cycles over four paths (clean; a silent hop; a route
// that changes mid-run; random loss at the destination), the report of its
// result file is rendered and opened in headless Chromium. The page must
// run without script errors, draw one section per path with its three
// charts and hop table, and show each path's trouble. A screenshot and the
// page stay in the test's build directory (report-e2e.png, report-e2e.html).
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/chromium.h"
#include "support/daemon_under_test.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/testnet.h"
#include "support/text_count.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kCycles = 8;
constexpr int kBrowserTargets = 4;
// A timeline colour for unanswered probes (two literals: "??" and "<" would
// make a trigraph).
constexpr char kNoAnswerTitle[] =
    "<title>???"
    "</title>";

// Loads nft rules into the namespace `ns`.
bool LoadRules(const std::string& ns, const std::string& rules, const std::string& dir) {
  const std::string file = dir + "/" + ns + ".nft";
  std::ofstream(file) << rules << "\n";
  SubprocessOptions options;
  options.argv = {"ip", "netns", "exec", ns, "nft", "-f", file};
  auto result = RunSubprocess(options);
  if (!result.ok() || !result.value().ExitedWith(0)) {
    ADD_FAILURE() << "nft in " << ns << ": " << (result.ok() ? result.value().stderrText : result.error().message());
    return false;
  }
  return true;
}

SubprocessResult RunChecked(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 120s) {
  SubprocessOptions options;
  options.argv = argv;
  options.timeout = timeout;
  auto result = RunSubprocess(options);
  EXPECT_TRUE(result.ok()) << result.error().message();
  return result.ok() ? result.value() : SubprocessResult{};
}

// The DOM of the section whose heading names `target`; empty if none.
std::string SectionOf(const std::string& dom, const std::string& target) {
  for (size_t at = dom.find("<section class=\"path\""); at != std::string::npos;) {
    size_t end = dom.find("</section>", at);
    if (end == std::string::npos) break;
    std::string section = dom.substr(at, end - at);
    if (section.find("\u2192 " + target + "</h2>") != std::string::npos) return section;
    at = dom.find("<section class=\"path\"", end);
  }
  return "";
}

TEST(ReportBrowserNetnsTest, DaemonRunRenderedAndOpenedInChromium) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium;
  TestNet net;
  if (!net.ok()) GTEST_SKIP() << net.error();
  auto dir = TempDir::Make();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  const std::string work = dir.value()->path();

  // Faults for single paths, so all four run in one daemon: r2 sends no
  // time-exceeded to the second source address; dst drops 40 % of the
  // echo requests to its second IPv6 address.
  const std::string faults = "table inet reporttest {\nchain output {\ntype filter hook output priority 0;\nip daddr " +
                             net.Addr("SRC4_2") + " icmp type time-exceeded drop\n}\n}";
  ASSERT_TRUE(LoadRules(net.Namespace("r2"), faults, work));
  const std::string loss = "table inet reporttest {\nchain input {\ntype filter hook input priority 0;\nip6 daddr " +
                           net.Addr("DST6_2") + " icmpv6 type echo-request numgen random mod 100 < 40 drop\n}\n}";
  ASSERT_TRUE(LoadRules(net.Namespace("dst"), loss, work));

  DaemonUnderTest daemon(work);
  daemon.WriteConfig(
      "node_name: lab-src\ninterval: 2\nmax_hops: 10\nping_count: 5\ntimeout_ms: 200\ntargets:\n"
      "  - {src: " +
      net.Addr("SRC4") + ", dst: " + net.Addr("DST4") +
      ", target_node: clean, operator: lab}\n"
      "  - {src: " +
      net.Addr("SRC4_2") + ", dst: " + net.Addr("DST4_2") +
      ", target_node: silent-hop, operator: lab}\n"
      "  - {src: " +
      net.Addr("SRC4") + ", dst: " + net.Addr("DST4_3") +
      ", target_node: route-change, operator: lab}\n"
      "  - {src: " +
      net.Addr("SRC6") + ", dst: " + net.Addr("DST6_2") + ", target_node: lossy, operator: lab}\n");
  ASSERT_TRUE(daemon.Start(net.ExecArgv("src", daemon.Argv())).ok());
  ASSERT_GE(daemon.WaitForReports(kBrowserTargets * kCycles / 2).size(), static_cast<size_t>(kBrowserTargets * kCycles / 2));
  // Halfway: r3 takes the address of the route-change target, which is
  // then reached at TTL 3 instead of 4.
  ASSERT_TRUE(RunChecked({"ip", "-n", net.Namespace("r3"), "addr", "add", net.Addr("DST4_3") + "/32", "dev", "lo"})
                  .ExitedWith(0));
  ASSERT_GE(daemon.WaitForReports(kBrowserTargets * kCycles).size(), static_cast<size_t>(kBrowserTargets * kCycles));
  ASSERT_TRUE(daemon.Signal(SIGINT).ok());
  daemon.Wait();

  // The page, kept beside the test binary, and its screenshot.
  const std::string page = (fs::current_path() / "report-e2e.html").string();
  const std::string screenshot = (fs::current_path() / "report-e2e.png").string();
  SubprocessResult rendered = RunChecked({HOPVANE_REPORT_BINARY, "-o", page, daemon.ResultPath()});
  ASSERT_TRUE(rendered.ExitedWith(0)) << rendered.Describe() << rendered.stderrText;
  EXPECT_EQ(rendered.stderrText, "");

  // The same page with the error catcher, for the DOM.
  std::string html = ReadTextFile(page);
  ASSERT_NE(html.find("<head>"), std::string::npos);
  const std::string probed = WithErrorCatcher(html);
  const std::string probedPath = work + "/probed.html";
  std::ofstream(probedPath) << probed;

  SubprocessResult dump = RunChecked(Chromium(work + "/profile-dom", {"--dump-dom", "file://" + probedPath}));
  ASSERT_TRUE(dump.ExitedWith(0)) << dump.Describe() << dump.stderrText;
  const std::string& dom = dump.stdoutText;
  const size_t scriptError = dom.find("<div class=\"js-error\">");
  EXPECT_EQ(scriptError, std::string::npos) << dom.substr(scriptError == std::string::npos ? 0 : scriptError, 400);
  EXPECT_EQ(dump.stderrText.find("Uncaught"), std::string::npos) << dump.stderrText;
  EXPECT_NE(dom.find("data-drawn=\"4\""), std::string::npos) << "not every section was drawn";
  EXPECT_EQ(Count(dom, "<section class=\"path\""), 4u);

  for (const char* target : {"clean", "silent-hop", "route-change", "lossy"}) {
    const std::string section = SectionOf(dom, target);
    ASSERT_FALSE(section.empty()) << target;
    EXPECT_EQ(Count(section, "<svg class=\"smoke\""), 1u) << target;
    EXPECT_EQ(Count(section, "<svg class=\"lossmap\""), 1u) << target;
    EXPECT_EQ(Count(section, "<svg class=\"timeline\""), 1u) << target;
    EXPECT_EQ(Count(section, "<table class=\"hops\""), 1u) << target;
    EXPECT_NE(section.find("<path class=\"avg\""), std::string::npos) << target << ": no latency line";
  }
  const std::string clean = SectionOf(dom, "clean");
  EXPECT_EQ(clean.find("class=\"change\""), std::string::npos) << "the clean path changed";
  EXPECT_EQ(clean.find(kNoAnswerTitle), std::string::npos) << "a silent hop on the clean path";
  EXPECT_EQ(clean.find("class=\"hatch\""), std::string::npos) << "a router limiting answers on the clean path";

  // The silent hop: a host "???" in the timeline. The hops after it answer
  // every probe, so the path loses nothing onward of it: its cells are
  // hatched over the colour of no loss, and no cell says 100 %.
  const std::string silent = SectionOf(dom, "silent-hop");
  EXPECT_NE(silent.find(kNoAnswerTitle), std::string::npos);
  EXPECT_NE(silent.find("<path class=\"hatch\" data-rest=\"6\" fill=\"url(#hatch)\""), std::string::npos);
  EXPECT_EQ(silent.find("data-loss=\"6\""), std::string::npos);
  EXPECT_EQ(Count(dom, "<pattern id=\"hatch\""), 1u);
  EXPECT_EQ(silent.find("class=\"change\""), std::string::npos) << "a silent hop is no path change";

  // The route change: marked, and the last report ends at TTL 3.
  const std::string moved = SectionOf(dom, "route-change");
  EXPECT_NE(moved.find("<path class=\"change\""), std::string::npos);
  EXPECT_NE(moved.find("<title>" + net.Addr("HOP3_4") + "</title>"), std::string::npos);
  EXPECT_NE(moved.find("<td class=\"n\">3</td><td>" + net.Addr("DST4_3") + "</td>"), std::string::npos);
  EXPECT_EQ(moved.find("<td class=\"n\">4</td><td>"), std::string::npos);

  // Random loss: cells of partial loss (classes 1-5) at the destination.
  const std::string lossy = SectionOf(dom, "lossy");
  bool partialLoss = false;
  for (int lossClass = 1; lossClass <= 5; ++lossClass) {
    partialLoss = partialLoss || lossy.find("data-loss=\"" + std::to_string(lossClass) + "\"") != std::string::npos;
  }
  EXPECT_TRUE(partialLoss) << "no partial loss drawn for the lossy path";

  // The overview: worst first puts the lossy path above the clean one.
  const size_t overviewStart = dom.find("<table id=\"overview\"");
  ASSERT_NE(overviewStart, std::string::npos);
  const size_t overviewEnd = dom.find("</table>", overviewStart);
  ASSERT_NE(overviewEnd, std::string::npos);
  const std::string overview = dom.substr(overviewStart, overviewEnd - overviewStart);
  EXPECT_LT(overview.find(">lossy<"), overview.find(">clean<"));

  // The links before the overview: the table and a line for each link of
  // the four paths. One path's loss ranks no link with loss.
  const size_t links = dom.find("<section id=\"links\">");
  ASSERT_NE(links, std::string::npos);
  EXPECT_LT(links, overviewStart);
  const std::string linkSection = dom.substr(links, dom.find("</section>", links) - links);
  EXPECT_NE(linkSection.find("<table id=\"link-table\">"), std::string::npos);
  EXPECT_GE(Count(linkSection, "<line "), 8u) << "four paths of four hops, some links shared";
  EXPECT_NE(linkSection.find("data-from=\"" + net.Addr("SRC4") + "\" data-to=\"" + net.Addr("HOP1_4") + "\""),
            std::string::npos);
  EXPECT_EQ(linkSection.find("class=\"n bad\""), std::string::npos) << "one path's loss is no link's";

  SubprocessResult shot = RunChecked(
      Chromium(work + "/profile-shot", {"--window-size=1000,2600", "--screenshot=" + screenshot, "file://" + page}));
  ASSERT_TRUE(shot.ExitedWith(0)) << shot.Describe() << shot.stderrText;
  ASSERT_TRUE(fs::exists(screenshot));
  EXPECT_GT(fs::file_size(screenshot), 10000u);
  std::printf("report page: %s\nscreenshot: %s\n", page.c_str(), screenshot.c_str());
}

}  // namespace
