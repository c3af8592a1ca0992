// labels: netns;concurrency
// The real daemon measuring a destination that never answers, with runs far
// longer than the interval: a target is never measured twice at once. The
// cycles that find its run still going skip it, log so and count it in the
// metrics, while a quick target beside it is measured in every cycle.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/daemon_in_testnet.h"
#include "support/http_get.h"

namespace {

using nlohmann::json;

class DaemonOverlapTest : public DaemonInTestNet, public ::testing::WithParamInterface<ProbeEngine> {
 protected:
  void TearDown() override {
    DaemonInTestNet::TearDown();
    if (net_ && net_->ok()) {
      EXPECT_TRUE(net_->Script({"clear"}).ok());
    }
  }

  // The value of an unlabelled counter of the daemon's /metrics, scraped
  // inside the source host's namespace; -1 when it cannot be had.
  double ScrapeCounter(const std::string& name) {
    Result<HttpReply> reply = Error("not scraped");
    Status entered = net_->InSource([&] { reply = HttpGet("http://127.0.0.1:9469/metrics"); });
    if (!entered.ok() || !reply.ok() || reply.value().status != 200) return -1;
    std::smatch found;
    const std::regex line("\n" + name + " ([0-9.e+]+)\n");
    if (!std::regex_search(reply.value().body, found, line)) return -1;
    return std::stod(found[1]);
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, DaemonOverlapTest, ::testing::Values(ProbeEngine::kPerProbe, ProbeEngine::kShared),
                         [](const ::testing::TestParamInfo<ProbeEngine>& info) { return ProbeEngineName(info.param); });

TEST_P(DaemonOverlapTest, RunLongerThanTheIntervalIsNeverDoubled) {
  // Past router 1 nothing answers: a run is 2 rounds of TTL 1 (answered)
  // and TTL 2 and 3 (1 s each), some 4 s against an interval of 1 s.
  ASSERT_TRUE(net_->Script({"silent-tail", "1"}).ok());
  const std::string dst = Addr("DST4");
  daemon_->WriteConfig("interval: 1\nmax_hops: 4\nping_count: 2\ntimeout_ms: 1000\n" + ProbeSocketsLine(GetParam()) +
                       "metrics:\n  listen: \"127.0.0.1:9469\"\n"
                       "targets:\n"
                       "  - {dst: " + dst + ", target_node: silent-a}\n"
                       "  - {dst: " + dst + ", target_node: silent-b}\n"
                       "  - {dst: " + dst + ", target_node: silent-a}\n"
                       "  - {dst: not-an-ip, target_node: quick}\n");
  // Reports go to the diagnostic log, in order with the cycle's entries.
  ASSERT_NO_FATAL_FAILURE(StartOnSource({"-l="}));

  const std::string start = "Start Mtr from 0.0.0.0 to " + dst;
  const std::string skip = "Previous Mtr still running, skip Mtr from 0.0.0.0 to " + dst;
  // Two rounds of runs of the three silent entries.
  ASSERT_TRUE(daemon_->WaitForEntry(start, 6)) << daemon_->process().StderrSoFar();
  const double skippedScraped = ScrapeCounter("hopvane_runs_skipped_total");
  const std::vector<std::string> entries = daemon_->Entries();

  // Three entries name one path, two of them the very same target (a list
  // that names a target twice measures it twice): all three run in the
  // first cycle, at no moment do more than three runs of the path go on,
  // and a cycle skips it only while a run of it goes.
  int running = 0, reports = 0, skips = 0, quickStarts = 0;
  for (const std::string& entry : entries) {
    if (entry == start) {
      ++running;
      EXPECT_LE(running, 3) << "a fourth run of the path started";
    } else if (entry == skip) {
      ++skips;
      EXPECT_GE(running, 1) << "skipped while no run of the path went on";
      EXPECT_TRUE(reports > 0 || running == 3) << "skipped before every entry had started";
    } else if (entry.starts_with("{")) {
      json report = json::parse(entry);
      if (report["DestAddress"] == dst) {
        ++reports;
        --running;
        EXPECT_GE(running, 0);
      }
    } else if (entry == "Start Mtr from  to not-an-ip") {
      ++quickStarts;
    }
  }
  EXPECT_GE(reports, 3);
  // About three cycles per run, three entries each.
  EXPECT_GE(skips, 3);
  // The quick target is never held up by the slow ones.
  EXPECT_EQ(CountEntries(entries, "Previous Mtr still running, skip Mtr from  to not-an-ip"), 0u);
  EXPECT_GE(quickStarts, reports);

  EXPECT_GE(skippedScraped, 1);
  EXPECT_LE(skippedScraped, skips);
}

}  // namespace
