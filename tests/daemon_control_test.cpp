// labels: netns
// Operating the real daemon with signals while it measures the routed test
// network from its source host: reloads that retune the timer, change
// nothing, or meet a file that is refused; reloads while the targets come
// from a real target API server (run on the source host's loopback); the
// stop by SIGINT and the default end by SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_in_testnet.h"
#include "support/http_server.h"

namespace {

using namespace std::chrono_literals;
using Entries = std::vector<std::string>;
using nlohmann::json;

constexpr const char* kEndpoint = "api/v1/probe/mtr/";

class DaemonControlTest : public DaemonInTestNet {
 protected:
  void TearDown() override {
    DaemonInTestNet::TearDown();
    api_.reset();
  }

  // The node named in the file, short cycles of cheap measurements.
  static std::string Config(int interval, const std::string& rest) {
    return "node_name: file-node\n" + CheapCycles(interval) + rest;
  }
  static std::string Target(const std::string& dst, const std::string& node) {
    return "  - {dst: " + dst + ", target_node: " + node + ", operator: op}\n";
  }
  static std::string StartMtrTo(const std::string& dst) { return "Start Mtr from 0.0.0.0 to " + dst; }

  // SIGHUP, then the reload's entries (measurement entries left out).
  Entries Reload() {
    size_t done = CountEntries(daemon_->Entries(), "Reload Finish");
    EXPECT_TRUE(daemon_->Signal(SIGHUP).ok());
    EXPECT_TRUE(daemon_->WaitForEntry("Reload Finish", done + 1)) << daemon_->process().StderrSoFar();
    return EntriesBetween(daemon_->Entries(), "Reloading", "Reload Finish", done);
  }

  // The target API server on the source host's loopback, where the daemon
  // reaches it.
  void StartApiServerInSource() {
    std::optional<Result<std::unique_ptr<TestHttpServer>>> started;
    Status entered = net_->InSource([&] { started = TestHttpServer::Start(); });
    ASSERT_TRUE(entered.ok()) << entered.error().message();
    ASSERT_TRUE(started->ok()) << started->error().message();
    api_ = std::move(started->value());
  }
  void AnswerTargets(const std::string& prefix, const std::string& dst, const std::string& node) {
    ScriptedAnswer answer;
    answer.headers = {{"Content-Type", "application/json"}};
    answer.body = R"({"code":200,"message":"ok","data":{"targets":[{"dst":")" + dst + R"(","target_node":")" + node +
                  R"(","operator":"op"}]}})";
    api_->Answer(prefix + kEndpoint, answer);
  }
  std::string ApiSection(const std::string& prefix) const {
    return "api:\n  server_addr: " + api_->Url() + prefix + "\n  api_key: k1\n  update_duration_minutes: 1\n";
  }

  // The measurement entries after `from` (an index into `entries`) up to
  // `to`, as destinations.
  static Entries StartedDestinations(const Entries& entries, size_t from, size_t to) {
    Entries destinations;
    for (size_t i = from; i < to && i < entries.size(); ++i) {
      if (entries[i].starts_with("Start Mtr from "))
        destinations.push_back(entries[i].substr(entries[i].rfind(' ') + 1));
    }
    return destinations;
  }
  static size_t IndexOf(const Entries& entries, const std::string& entry, size_t nth = 0) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i] == entry && nth-- == 0) return i;
    }
    return entries.size();
  }
  static size_t IndexOfPrefix(const Entries& entries, const std::string& prefix, size_t nth = 0) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].starts_with(prefix) && nth-- == 0) return i;
    }
    return entries.size();
  }

  std::unique_ptr<TestHttpServer> api_;
};

TEST_F(DaemonControlTest, ChangedIntervalRetunesTheMeasurementTimer) {
  daemon_->WriteConfig(Config(3600, "targets:\n" + Target(Addr("DST4"), "far")));
  StartOnSource();
  ASSERT_EQ(daemon_->WaitForReports(1).size(), 1u);

  // From one cycle an hour to one a second: cycles follow at once.
  daemon_->WriteConfig(Config(1, "targets:\n" + Target(Addr("DST4"), "far")));
  EXPECT_EQ(Reload(), (Entries{"Reset ticker interval to 1s"}));
  auto reports = daemon_->WaitForReports(4);
  ASSERT_GE(reports.size(), 4u);
  for (const json& report : reports) EXPECT_EQ(report["Hops"].back()["Host"], Addr("DST4"));

  // And back: at most the cycle of a tick already due still starts.
  daemon_->WriteConfig(Config(3600, "targets:\n" + Target(Addr("DST4"), "far")));
  EXPECT_EQ(Reload(), (Entries{"Reset ticker interval to 3600s"}));
  size_t startedAtReload = CountEntries(daemon_->Entries(), StartMtrTo(Addr("DST4")));
  std::this_thread::sleep_for(3s);
  EXPECT_LE(CountEntries(daemon_->Entries(), StartMtrTo(Addr("DST4"))), startedAtReload + 1);
}

TEST_F(DaemonControlTest, UnchangedFileReloadsWithoutAnyEntry) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool toFile;
  };
  for (const Case& c : {Case{"result file", {}, true}, Case{"diagnostic log", {"-l="}, false}}) {
    SCOPED_TRACE(c.name);
    daemon_ = std::make_unique<DaemonUnderTest>(dir_->path());
    std::filesystem::remove(daemon_->ResultPath());
    daemon_->WriteConfig(Config(1, "targets:\n" + Target(Addr("DST4"), "far")));
    StartOnSource(c.args);
    auto reportCount = [&] {
      if (c.toFile) return daemon_->Reports().size();
      Entries entries = daemon_->Entries();
      return static_cast<size_t>(std::count_if(entries.begin(), entries.end(),
                                               [](const std::string& e) { return e.starts_with("{\"NodeName\""); }));
    };

    for (int i = 0; i < 3; ++i) EXPECT_EQ(Reload(), Entries{}) << "reload " << i;
    // Reports go on to the same sink.
    size_t before = reportCount();
    ASSERT_TRUE(daemon_->WaitForEntries([&](const Entries&) { return reportCount() >= before + 2; }));
    EXPECT_EQ(std::filesystem::exists(daemon_->ResultPath()), c.toFile);
    daemon_.reset();
  }
}

TEST_F(DaemonControlTest, RefusedFileKeepsTheSettingsAndTargetsInForce) {
  struct Case {
    const char* name;
    std::string file;  // empty: the file is gone
    std::string entryPrefix;
  };
  const std::string newTargets = "targets:\n" + Target(Addr("DST4_2"), "new");
  const Case cases[] = {
      {"not YAML", Config(2, newTargets) + "  - [unclosed\n", "Reload config error: YAML error: "},
      {"missing", "", "Reload config error: open " + daemon_->ConfigPath() + ": no such file or directory"},
      {"interval out of range", Config(-5, newTargets), "Reload config error: interval: -5 is out of range"},
      {"port on an icmp target",
       Config(2, "targets:\n  - {dst: " + Addr("DST4_2") + ", target_node: new, operator: op, port: 443}\n"),
       "Reload config error: YAML error: target 1: port: 443 is not allowed on an icmp target"},
  };
  daemon_->WriteConfig(Config(1, "targets:\n" + Target(Addr("DST4"), "old")));
  StartOnSource();
  ASSERT_FALSE(daemon_->WaitForReports(1).empty());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file.empty()) {
      std::filesystem::remove(daemon_->ConfigPath());
    } else {
      daemon_->WriteConfig(c.file);
    }
    Entries reload = Reload();
    ASSERT_EQ(reload.size(), 1u);
    EXPECT_TRUE(reload[0].starts_with(c.entryPrefix)) << reload[0];

    // Still one cycle a second, still the old target.
    size_t before = daemon_->Reports().size();
    auto reports = daemon_->WaitForReports(before + 2);
    ASSERT_GE(reports.size(), before + 2);
    for (size_t i = before; i < reports.size(); ++i) EXPECT_EQ(reports[i]["TargetNode"], "old");
  }
  Entries entries = daemon_->Entries();
  EXPECT_EQ(CountEntries(entries, StartMtrTo(Addr("DST4_2"))), 0u);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::string& e) { return e.starts_with("Reset ticker interval"); }),
            0);
}

// A reload puts the file's targets back in force; the API's list returns
// with the syncer's next synchronisation on its own timer (one minute here).
TEST_F(DaemonControlTest, ReloadBringsBackTheFileTargetsUntilTheNextSync) {
  StartApiServerInSource();
  AnswerTargets("/", Addr("DST4_2"), "from-api");
  daemon_->WriteConfig(Config(1, ApiSection("/") + "targets:\n" + Target(Addr("DST4"), "from-file")));
  StartOnSource();
  ASSERT_TRUE(daemon_->WaitForEntry(StartMtrTo(Addr("DST4_2")), 2));

  EXPECT_EQ(Reload(), Entries{});
  const std::string synced = "Sync targets: [{ " + Addr("DST4_2") + " from-api op}]";
  ASSERT_TRUE(daemon_->WaitForEntry(synced, 2, 120s)) << daemon_->process().StderrSoFar();
  ASSERT_TRUE(daemon_->WaitForEntries([&](const Entries& entries) {
    size_t sync = IndexOf(entries, synced, 1);
    Entries after = StartedDestinations(entries, sync, entries.size());
    return std::count(after.begin(), after.end(), Addr("DST4_2")) > 0;
  }));

  Entries entries = daemon_->Entries();
  size_t reload = IndexOf(entries, "Reloading");
  size_t reloaded = IndexOf(entries, "Reload Finish");
  size_t sync = IndexOf(entries, synced, 1);
  EXPECT_EQ(IndexOf(entries, synced), IndexOfPrefix(entries, "Sync targets: "));
  // Before the reload: only the API's target, from the very first cycle.
  for (const std::string& dst : StartedDestinations(entries, 0, reload)) EXPECT_EQ(dst, Addr("DST4_2"));
  // From the reload to the next sync: the file's. The first cycle may have
  // taken its list just before the reload.
  Entries between = StartedDestinations(entries, reloaded, sync);
  ASSERT_GE(between.size(), 3u);
  for (size_t i = 1; i < between.size(); ++i) EXPECT_EQ(between[i], Addr("DST4")) << i;
  EXPECT_EQ(api_->Requests().size(), 2u);
}

// With -n, the name from the command line goes into the reports for good;
// the API client rebuilt for a new server_addr asks with the file's name.
TEST_F(DaemonControlTest, NodeNameOptionStaysInReportsButNotInQueriesOfARebuiltClient) {
  StartApiServerInSource();
  AnswerTargets("/a/", Addr("DST4_2"), "from-a");
  AnswerTargets("/b/", Addr("DST4_3"), "from-b");
  const std::string targets = "targets:\n" + Target(Addr("DST4"), "from-file");
  daemon_->WriteConfig(Config(1, ApiSection("/a/") + targets));
  StartOnSource({"-n", "cli-node"});
  ASSERT_TRUE(daemon_->WaitForEntry(StartMtrTo(Addr("DST4_2"))));

  daemon_->WriteConfig(Config(1, ApiSection("/b/") + targets));
  EXPECT_EQ(Reload(), (Entries{"Update Target Syncer service config"}));
  ASSERT_TRUE(daemon_->WaitForEntry("Sync targets: [{ " + Addr("DST4_3") + " from-b op}]", 1, 120s))
      << daemon_->process().StderrSoFar();
  ASSERT_TRUE(daemon_->WaitForEntry(StartMtrTo(Addr("DST4_3"))));

  auto requests = api_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/a/api/v1/probe/mtr/?node_name=cli-node");
  EXPECT_EQ(requests[1].target, "/b/api/v1/probe/mtr/?node_name=file-node");
  for (const auto& request : requests) EXPECT_EQ(request.Header("Authorization"), "Bearer k1");

  // Reports of all three target lists carry the command line's name.
  auto nodes = [&] {
    std::vector<std::string> seen;
    for (const json& report : daemon_->Reports()) seen.push_back(report["TargetNode"]);
    return seen;
  };
  ASSERT_TRUE(daemon_->WaitForEntries([&](const Entries&) {
    auto seen = nodes();
    return std::find(seen.begin(), seen.end(), "from-b") != seen.end();
  }));
  auto seen = nodes();
  for (const char* node : {"from-a", "from-file"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), node), seen.end()) << node;
  }
  for (const json& report : daemon_->Reports()) EXPECT_EQ(report["NodeName"], "cli-node");
}

TEST_F(DaemonControlTest, InterruptStopsWithStatusOne) {
  daemon_->WriteConfig(Config(1, "targets:\n" + Target(Addr("DST4"), "far")));
  StartOnSource();
  ASSERT_GE(daemon_->WaitForReports(2).size(), 2u);

  ASSERT_TRUE(daemon_->Signal(SIGINT).ok());
  SubprocessResult result = daemon_->Wait();
  EXPECT_TRUE(result.ExitedWith(1)) << result.Describe();
  Entries entries = WithoutTaskStopEntries(daemon_->Entries());
  std::erase_if(entries, IsMeasurementEntry);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back(), "Server Exit");
  EXPECT_EQ(CountEntries(entries, "Server Exit"), 1u);
  EXPECT_EQ(CountEntries(entries, "Reloading"), 0u);
  // Every line that made it to the file is whole.
  EXPECT_GE(daemon_->Reports().size(), 2u);
  EXPECT_TRUE(ReadTextFile(daemon_->ResultPath()).ends_with('\n'));
}

TEST_F(DaemonControlTest, TerminateEndsByTheDefaultActionWithoutTheStopSequence) {
  daemon_->WriteConfig(Config(1, "targets:\n" + Target(Addr("DST4"), "far")));
  StartOnSource();
  ASSERT_GE(daemon_->WaitForReports(1).size(), 1u);

  ASSERT_TRUE(daemon_->Signal(SIGTERM).ok());
  SubprocessResult result = daemon_->Wait();
  EXPECT_EQ(result.termSignal, SIGTERM) << result.Describe();
  Entries entries = daemon_->Entries();
  for (const char* entry : {"Server Exit", "Stop Server", "Stop Target Syncer"}) {
    EXPECT_EQ(CountEntries(entries, entry), 0u) << entry;
  }
}

}  // namespace
