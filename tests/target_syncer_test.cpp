// labels: unit;concurrency
// The target syncer with a real store (from a YAML file) and a real API
// server on loopback: the start-up sync and its log entries, what failures
// and empty answers do to the store, periodic syncs, reload and stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "config/http_client.h"
#include "config/target_syncer.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

// Runs a real TargetSyncer against a scripted HTTP server on loopback and judges it by three
// things: the target list in the store, the log entries captured in a temporary file, and the
// requests the server recorded. A test scripts an answer, writes a YAML file, loads it and starts
// the syncer; the reload tests then rewrite the file and reload the store before the syncer.
// Periodic syncs become testable by shrinking the syncer's minute, a setting shared by all
// syncers. The fixture keeps each started syncer so that teardown can stop its task before the log
// capture closes.
void PrintTo(const MtrTarget& t, std::ostream* os) {
  *os << "{" << t.Src << " " << t.Dst << " " << t.TargetNode << " " << t.Operator << "}";
}

namespace {

using std::chrono::milliseconds;

// Answers are scripted under the path alone; the node name follows it as a query string in the
// recorded requests.
constexpr const char* kEndpoint = "/api/v1/probe/mtr/";
// Set again before and after each test, so a shortened minute cannot leak into the next one.
constexpr std::chrono::minutes kRealMinute{1};
// A proxy set in the environment of the test run could divert requests meant for the loopback
// server, so SetUp removes these names.
constexpr const char* kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};
// "YYYY/MM/DD HH:MM:SS " before every message.
constexpr size_t kLogPrefixLength = 20;
// Must equal the target that WriteConfig writes: a store holding exactly this list shows that no
// sync has replaced the file's targets.
const std::vector<MtrTarget> kFileTargets = {{"10.0.0.1", "10.0.0.9", "F", "file"}};

ScriptedAnswer Json(std::string body, int status = 200) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

// Polls every 10 ms and tests the condition before the clock, so a condition that already holds
// succeeds whatever the timeout. It returns false on timeout without failing the test, which is
// why callers wrap it in ASSERT_TRUE.
bool WaitFor(const std::function<bool()>& done, milliseconds timeout = milliseconds(20000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// Environment, log descriptor and minute belong to the whole process, so tests of this fixture
// cannot run side by side in one process.
class TargetSyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    SetHttpClientSettingsForTesting(HttpClientSettings{});
    TargetSyncer::SetMinuteForTesting(kRealMinute);
    // An unnamed file that vanishes when closed; Messages reads it back through the same
    // descriptor that the log writes to.
    logFile = std::tmpfile();
    ASSERT_NE(logFile, nullptr);
    SetLogFdForTesting(fileno(logFile));
    Result<std::unique_ptr<TempDir>> dir = TempDir::Make();
    ASSERT_TRUE(dir.ok());
    configDir = std::move(dir.value());
    Result<std::unique_ptr<TestHttpServer>> started = TestHttpServer::Start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    server = std::move(started.value());
  }

  void TearDown() override {
    // A syncer task that is still running must not outlive the capture.
    for (auto& syncer : started) syncer->Stop();
    // Stop only asks the task to end; its log entry shows that it did. The count covers all
    // syncers of the test, including those the test body stopped itself.
    if (!started.empty()) WaitFor([&] { return Count("Stop Target Syncer") >= started.size(); });
    // The log must let go of the descriptor before fclose, or a later entry would go to a closed
    // descriptor or to another file that reused its number.
    SetLogFdForTesting(-1);
    std::fclose(logFile);
    TargetSyncer::SetMinuteForTesting(kRealMinute);
  }

  std::string ConfigPath() const { return configDir->path() + "/hopvane.yaml"; }

  // A file with one target of its own and the given api section lines.
  void WriteConfig(const std::string& nodeName, const std::string& apiLines) {
    // Truncation lets a test replace the configuration before a reload. The stream closes on
    // return, so the next load sees the whole file.
    std::ofstream out(ConfigPath(), std::ios::trunc);
    out << "node_name: " << nodeName << "\n"
        << apiLines << "targets:\n"
        << "  - src: 10.0.0.1\n    dst: 10.0.0.9\n    target_node: F\n    operator: file\n";
  }

  // With 0 minutes the period line is left out, and the syncer falls back to the 30m seen in the
  // expected log entries. An empty address means the fixture's own server.
  std::string ApiSection(const std::string& key, int minutes = 0, const std::string& addr = "") const {
    std::string text = "api:\n  server_addr: " + (addr.empty() ? server->Url() : addr) + "\n  api_key: " + key + "\n";
    if (minutes != 0) text += "  update_duration_minutes: " + std::to_string(minutes) + "\n";
    return text;
  }

  // Returns null after recording a failure, because ASSERT macros work only in functions returning
  // void. Each caller therefore asserts that the pointer is not null before using it.
  std::shared_ptr<Config> LoadConfig() {
    Result<std::shared_ptr<Config>> config = NewConfig(ConfigPath());
    EXPECT_TRUE(config.ok()) << config.error().message();
    return config.ok() ? config.value() : nullptr;
  }

  // Start performs the first sync before it returns, so tests may check store, log and requests
  // right after this call without waiting.
  std::shared_ptr<TargetSyncer> StartSyncer(const std::shared_ptr<Config>& config) {
    std::shared_ptr<TargetSyncer> syncer = NewTargetSyncer(config);
    syncer->Start();
    started.push_back(syncer);
    return syncer;
  }

  // The order matters: the syncer's Reload takes no arguments and compares its settings with those
  // of the config it was built on, which must be fresh by then. Reloading the config also brings
  // back the file's targets and node name, overwriting what a sync or a test had put there.
  void ReloadBoth(Config& config, TargetSyncer& syncer) {
    Status reloaded = config.Reload();
    ASSERT_TRUE(reloaded.ok()) << reloaded.message();
    syncer.Reload();
  }

  // Log messages so far, without their date prefix and newline.
  std::vector<std::string> Messages() {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    // pread takes its own offset and leaves the file position alone. That position is shared with
    // the log's writes, so a plain read after a rewind would make new entries overwrite old ones.
    while ((n = ::pread(fileno(logFile), buffer, sizeof buffer, offset)) > 0) {
      text.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    std::vector<std::string> messages;
    size_t start = 0;
    // Takes only text that ends in a newline, so an entry still being written is left for the next
    // call.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string entry = text.substr(start, end - start);
      EXPECT_GE(entry.size(), kLogPrefixLength) << entry;
      // Checks the two slashes and the final blank of the date prefix, at positions 4, 7 and 19. A
      // message broken over two lines fails here, since its second line has no date.
      EXPECT_EQ(entry.substr(4, 1) + entry.substr(7, 1) + entry.substr(19, 1), "// ") << entry;
      messages.push_back(entry.size() >= kLogPrefixLength ? entry.substr(kLogPrefixLength) : entry);
    }
    return messages;
  }

  // Matches the start of a message, so "Update Target Syncer" also counts the longer "Update
  // Target Syncer service config". The log is read again at each call, which makes it usable
  // inside WaitFor.
  size_t Count(const std::string& prefix) {
    size_t count = 0;
    for (const std::string& message : Messages()) count += message.starts_with(prefix);
    return count;
  }

  // Requests the server got, as "<authorization> <request target>".
  std::vector<std::string> Requests() {
    // A request without the header shows as "-", so a missing key is visible in a failed
    // comparison.
    std::vector<std::string> seen;
    for (const RecordedRequest& request : server->Requests()) {
      seen.push_back(request.Header("Authorization").value_or("-") + " " + request.target);
    }
    return seen;
  }

  std::FILE* logFile = nullptr;
  std::unique_ptr<TempDir> configDir;
  std::unique_ptr<TestHttpServer> server;
  // Shared ownership keeps the syncers alive until TearDown has stopped them, even when the test
  // drops its own pointer.
  std::vector<std::shared_ptr<TargetSyncer>> started;
};

TEST_F(TargetSyncerTest, StartUpSyncsBeforeReturning) {
  // The second target gives only its destination: the other fields must arrive as empty strings
  // rather than fail the sync.
  server->Answer(kEndpoint, Json(R"({"code":200,"message":"ok","data":{"targets":[
      {"src":"10.0.0.1","dst":"10.0.0.2","target_node":"B","operator":"X"},{"dst":"10.0.0.3"}]}})"));
  WriteConfig("n1", ApiSection("k1"));
  std::shared_ptr<Config> config = LoadConfig();
  ASSERT_NE(config, nullptr);

  StartSyncer(config);
  // Start has returned: the store already holds the API's list.
  EXPECT_EQ(config->GetTargets(),
            (std::vector<MtrTarget>{{"10.0.0.1", "10.0.0.2", "B", "X"}, {"", "10.0.0.3", "", ""}}));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Initialize Target Syncer ticker interval 30m", "Start Target Syncer",
                                                  "Sync targets: [{10.0.0.1 10.0.0.2 B X} { 10.0.0.3  }]"}));
  EXPECT_EQ(Requests(), (std::vector<std::string>{"Bearer k1 /api/v1/probe/mtr/?node_name=n1"}));
}

// A tcp or udp target shows its probes after the destination; an icmp one
// prints as it always has.
TEST_F(TargetSyncerTest, TcpAndUdpTargetsSyncWithTheirPorts) {
  // The first two targets differ only in protocol and both must be kept. The tcp one names no
  // port, so the expected 443 is the default; the udp one brings its own 53.
  server->Answer(kEndpoint, Json(R"({"code":200,"message":"ok","data":{"targets":[
      {"src":"10.0.0.1","dst":"10.0.0.2","target_node":"B","operator":"X"},
      {"src":"10.0.0.1","dst":"10.0.0.2","target_node":"B","operator":"X","protocol":"tcp"},
      {"dst":"2001:db8::1","protocol":"udp","port":53},{"dst":"10.0.0.3","protocol":"icmp"}]}})"));
  WriteConfig("n1", ApiSection("k1"));
  std::shared_ptr<Config> config = LoadConfig();
  ASSERT_NE(config, nullptr);

  StartSyncer(config);
  EXPECT_EQ(config->GetTargets(), (std::vector<MtrTarget>{
                                      {"10.0.0.1", "10.0.0.2", "B", "X"},
                                      {"10.0.0.1", "10.0.0.2", "B", "X", ProbeProtocol::kTcp, 443},
                                      {"", "2001:db8::1", "", "", ProbeProtocol::kUdp, 53},
                                      {"", "10.0.0.3", "", ""},
                                  }));
  EXPECT_EQ(Messages().back(),
            "Sync targets: [{10.0.0.1 10.0.0.2 B X} {10.0.0.1 10.0.0.2 tcp/443 B X} { 2001:db8::1 udp/53  } "
            "{ 10.0.0.3  }]");
}

// The name changes after the file is loaded but before the syncer is built, so the request must
// carry cli-node although the file says file-node.
TEST_F(TargetSyncerTest, NodeNameFromStartUpIsAskedFor) {
  server->Answer(kEndpoint, Json(R"({"code":200,"data":{"targets":[]}})"));
  WriteConfig("file-node", ApiSection("k1"));
  std::shared_ptr<Config> config = LoadConfig();
  ASSERT_NE(config, nullptr);
  config->NodeName = "cli-node";  // what -n does before the syncer is built
  StartSyncer(config);
  EXPECT_EQ(Requests(), (std::vector<std::string>{"Bearer k1 /api/v1/probe/mtr/?node_name=cli-node"}));
}

// Without an api section the server address is empty, so the URL is the bare path and has no
// scheme. The syncer still starts, with the default period.
TEST_F(TargetSyncerTest, NoApiSectionLogsTheErrorAndKeepsFileTargets) {
  WriteConfig("n1", "");
  std::shared_ptr<Config> config = LoadConfig();
  ASSERT_NE(config, nullptr);
  StartSyncer(config);
  EXPECT_EQ(config->GetTargets(), kFileTargets);
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{
                "Initialize Target Syncer ticker interval 30m", "Start Target Syncer",
                R"(Get targets error: Get "/api/v1/probe/mtr/?node_name=n1": unsupported protocol scheme "")"}));
}

TEST_F(TargetSyncerTest, FailuresKeepTheStoresList) {
  struct Case {
    ScriptedAnswer answer;
    std::string entry;
  };
  // The cases fail at different depths: the HTTP status, the code inside a 200 answer, the type of
  // that code, and single targets. Targets are counted from one in the messages, so "target 2" is
  // the one with a port and no protocol, which counts as icmp. The valid tcp target before it must
  // not be stored either.
  const Case cases[] = {
      {Json("{}", 500), "Get targets error: response status code: 500"},
      {Json(R"({"code":401,"message":"bad token"})"), "Get targets error: response code: 401, message: bad token"},
      {Json(R"({"code":"200"})"), R"(Get targets error: decode answer: "code" must be an integer, not a string)"},
      // One target the daemon cannot probe as asked refuses the whole list.
      {Json(R"({"code":200,"data":{"targets":[{"dst":"10.0.0.2","protocol":"tcp"},{"dst":"10.0.0.2","port":443}]}})"),
       R"(Get targets error: decode answer: "port" of target 2 must be null on an icmp target, not 443)"},
      {Json(R"({"code":200,"data":{"targets":[{"dst":"10.0.0.2","protocol":"sctp"}]}})"),
       R"(Get targets error: decode answer: "protocol" of target 1 must be icmp, tcp or udp, not sctp)"},
  };
  const std::string key = "s3cr3t-syncer-key";
  for (const Case& c : cases) {
    server->Answer(kEndpoint, c.answer);
    WriteConfig("n1", ApiSection(key));
    std::shared_ptr<Config> config = LoadConfig();
    ASSERT_NE(config, nullptr);
    // Earlier syncers stay alive through the loop, but none ticks during the test, so the last log
    // entry belongs to the current case.
    StartSyncer(config);  // its task waits for a real half hour
    EXPECT_EQ(config->GetTargets(), kFileTargets) << c.entry;
    EXPECT_EQ(Messages().back(), c.entry);
  }
  // The log gathers the entries of all cases, so one pass at the end checks that no kind of
  // failure quotes the key.
  for (const std::string& message : Messages()) EXPECT_EQ(message.find(key), std::string::npos) << message;
}

// A key that would add header lines of its own is refused: the sync fails
// with an entry that names the problem, nothing reaches the server, and the
// key shows nowhere in the log.
TEST_F(TargetSyncerTest, KeyWithLineBreakIsRefusedAndNeverLogged) {
  server->Answer(kEndpoint, Json(R"({"code":200,"data":{"targets":[{"dst":"10.0.0.7"}]}})"));
  // The doubled backslashes write \r\n as YAML escapes within double quotes; the YAML parser turns
  // them into real line break bytes.
  WriteConfig("n1", "api:\n  server_addr: " + server->Url() + "\n  api_key: \"s3cr3t\\r\\nX-Injected: yes\"\n");
  std::shared_ptr<Config> config = LoadConfig();
  ASSERT_NE(config, nullptr);
  // Guards the premise: if the loaded key held no real CR and LF, the checks below would prove
  // nothing.
  ASSERT_EQ(config->APICfg.APIKey, "s3cr3t\r\nX-Injected: yes");
  StartSyncer(config);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Initialize Target Syncer ticker interval 30m", "Start Target Syncer",
                                                  "Get targets error: api_key holds a carriage return; CR, LF and "
                                                  "NUL cannot go into the Authorization header"}));
  EXPECT_TRUE(server->Requests().empty());
  EXPECT_EQ(config->GetTargets(), kFileTargets);
  for (const std::string& message : Messages()) {
    // The parts before and after the line break are searched separately, so an entry quoting just
    // one of them is caught as well.
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
    EXPECT_EQ(message.find("X-Injected"), std::string::npos) << message;
  }
}

// Texts of the API's answer that hold line breaks would forge or garble
// log entries: each sync still writes exactly one entry, its control bytes
// escaped. The store keeps the targets' texts as they came.
TEST_F(TargetSyncerTest, ApiTextsStayOnOneLogLine) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::string entry;
    std::vector<MtrTarget> stored;
  };
  const Case cases[] = {
      {"RefusalMessage",
       Json(R"({"code":403,"message":"no\n2026/12/15 03:22:47 Sync targets: [{forged}]\r\u001b[2K"})"),
       "Get targets error: response code: 403, message: no\\n2026/12/15 03:22:47 Sync targets: [{forged}]\\r\\x1b[2K",
       kFileTargets},
      {"TargetFields",
       Json(R"({"code":200,"data":{"targets":[)"
            R"({"dst":"10.0.0.7\nStart Server","target_node":"b\r","operator":"x\u0000y\tz"}]}})"),
       "Sync targets: [{ 10.0.0.7\\nStart Server b\\r x\\x00y\tz}]",
       {{"", "10.0.0.7\nStart Server", "b\r", std::string("x\0y\tz", 5)}}},
      {"BytesQuotedInADecodeError", Json("{\"code\":\x7f}"),
       "Get targets error: decode answer: parse error at line 1, column 9: syntax error while parsing value - "
       "invalid literal; last read: '\"code\":\\x7f'",
       kFileTargets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->Answer(kEndpoint, c.answer);
    WriteConfig("n1", ApiSection("k1"));
    std::shared_ptr<Config> config = LoadConfig();
    ASSERT_NE(config, nullptr);
    // The log still holds the entries of earlier cases, so only the growth from here counts.
    const size_t before = Messages().size();
    StartSyncer(config);
    std::vector<std::string> messages = Messages();
    // A start writes three entries: the interval, the start and the outcome of the sync. A text
    // that broke its line would make it four or more.
    ASSERT_EQ(messages.size(), before + 3);
    EXPECT_EQ(messages.back(), c.entry);
    EXPECT_EQ(config->GetTargets(), c.stored);
  }
}

// An empty list is a valid answer and not a failure: it replaces the file's target, where the
// failures above leave it in place.
TEST_F(TargetSyncerTest, EmptyListEmptiesTheStore) {
  server->Answer(kEndpoint, Json(R"({"code":200,"data":{"targets":[]}})"));
  WriteConfig("n1", ApiSection("k1"));
  std::shared_ptr<Config> config = LoadConfig();
  ASSERT_NE(config, nullptr);
  StartSyncer(config);
  EXPECT_TRUE(config->GetTargets().empty());
  EXPECT_EQ(Messages().back(), "Sync targets: []");
}

TEST_F(TargetSyncerTest, SyncsEveryPeriodUntilStopped) {
  // Must come before the syncer is built. With a period of 1 it then syncs about every 50 ms,
  // while the log still speaks of "1m" because it prints the number of minutes.
  TargetSyncer::SetMinuteForTesting(milliseconds(50));
  server->Answer(kEndpoint, Json(R"({"code":200,"data":{"targets":[{"dst":"10.0.0.7"}]}})"));
  WriteConfig("n1", ApiSection("k1", 1));
  std::shared_ptr<Config> config = LoadConfig();
  ASSERT_NE(config, nullptr);
  std::shared_ptr<TargetSyncer> syncer = StartSyncer(config);
  EXPECT_EQ(Messages().front(), "Initialize Target Syncer ticker interval 1m");
  // The start-up sync gives the first entry, so three of them need at least two ticks.
  ASSERT_TRUE(WaitFor([&] { return Count("Sync targets: [{ 10.0.0.7  }]") >= 3; }));

  syncer->Stop();
  ASSERT_TRUE(WaitFor([&] { return Count("Stop Target Syncer") == 1; }));
  // The task has ended: nothing follows its last entry, however long we wait.
  std::this_thread::sleep_for(milliseconds(300));
  // The pause spans six periods of 50 ms, so a task that was still ticking would have added a sync
  // entry by now.
  EXPECT_EQ(Messages().back(), "Stop Target Syncer");
}

TEST_F(TargetSyncerTest, StopWhileWaitingEndsTheTask) {
  server->Answer(kEndpoint, Json(R"({"code":200,"data":{"targets":[]}})"));
  WriteConfig("n1", ApiSection("k1"));
  std::shared_ptr<Config> config = LoadConfig();
  ASSERT_NE(config, nullptr);
  std::shared_ptr<TargetSyncer> syncer = StartSyncer(config);
  syncer->Stop();
  // The minute is real here and the period 30 of them, so the task can end within the 20 s limit
  // only if Stop wakes it from its wait.
  ASSERT_TRUE(WaitFor([&] { return Count("Stop Target Syncer") == 1; }));
  EXPECT_EQ(Messages().back(), "Stop Target Syncer");
  // Only the start-up sync reached the server: stopping does not trigger a last one.
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(TargetSyncerTest, ReloadWithNewKeyReplacesTheClient) {
  TargetSyncer::SetMinuteForTesting(milliseconds(50));
  server->Answer(kEndpoint, Json(R"({"code":200,"data":{"targets":[]}})"));
  WriteConfig("file-node", ApiSection("k1", 1));
  std::shared_ptr<Config> config = LoadConfig();
  ASSERT_NE(config, nullptr);
  config->NodeName = "cli-node";
  std::shared_ptr<TargetSyncer> syncer = StartSyncer(config);

  WriteConfig("file-node", ApiSection("k2", 1));
  ReloadBoth(*config, *syncer);
  // Only the key changed, so the client is replaced and the timer is left alone; the two kinds of
  // change are logged separately. The entry is there as soon as Reload returns, without a wait.
  EXPECT_EQ(Count("Update Target Syncer service config"), 1u);
  EXPECT_EQ(Count("Reset Target Syncer"), 0u);

  // The next syncs carry the new key and the file's node name, not -n's.
  ASSERT_TRUE(WaitFor([&] {
    // Looks at the latest request only, as syncs with the old key may have been recorded before
    // the reload.
    std::vector<std::string> requests = Requests();
    return !requests.empty() && requests.back() == "Bearer k2 /api/v1/probe/mtr/?node_name=file-node";
  }));
}

TEST_F(TargetSyncerTest, ReloadWithNewAddressReplacesTheClient) {
  // A second server with a different list, so the content of the store tells which address the
  // syncer asked.
  Result<std::unique_ptr<TestHttpServer>> other = TestHttpServer::Start();
  ASSERT_TRUE(other.ok()) << other.error().message();
  other.value()->Answer(kEndpoint, Json(R"({"code":200,"data":{"targets":[{"dst":"10.9.9.9"}]}})"));
  TargetSyncer::SetMinuteForTesting(milliseconds(50));
  server->Answer(kEndpoint, Json(R"({"code":200,"data":{"targets":[]}})"));
  WriteConfig("n1", ApiSection("k1", 1));
  std::shared_ptr<Config> config = LoadConfig();
  ASSERT_NE(config, nullptr);
  std::shared_ptr<TargetSyncer> syncer = StartSyncer(config);

  WriteConfig("n1", ApiSection("k1", 1, other.value()->Url()));
  ReloadBoth(*config, *syncer);
  EXPECT_EQ(Count("Update Target Syncer service config"), 1u);
  const std::vector<MtrTarget> fromOther = {{"", "10.9.9.9", "", ""}};
  // The reload first restores the file's target; the other server's list appears with the next
  // tick, so this has to wait.
  ASSERT_TRUE(WaitFor([&] { return config->GetTargets() == fromOther; }));
  // The second server is a local of this test and goes before TearDown runs, so the task has to
  // end here rather than keep asking a server that is gone.
  syncer->Stop();
  ASSERT_TRUE(WaitFor([&] { return Count("Stop Target Syncer") == 1; }));
}

TEST_F(TargetSyncerTest, ReloadWithNewPeriodResetsTheTimer) {
  server->Answer(kEndpoint, Json(R"({"code":200,"data":{"targets":[]}})"));
  WriteConfig("n1", ApiSection("k1", 45));
  std::shared_ptr<Config> config = LoadConfig();
  ASSERT_NE(config, nullptr);
  std::shared_ptr<TargetSyncer> syncer = StartSyncer(config);
  EXPECT_EQ(Messages().front(), "Initialize Target Syncer ticker interval 45m");

  WriteConfig("n1", ApiSection("k1", 2));
  const size_t before = Messages().size();
  ReloadBoth(*config, *syncer);
  std::vector<std::string> messages = Messages();
  // Compares all entries since the reload, not just the last: a new period alone must neither
  // replace the client nor start a sync.
  EXPECT_EQ(std::vector<std::string>(messages.begin() + static_cast<long>(before), messages.end()),
            (std::vector<std::string>{"Reset Target Syncer ticker interval to 2m"}));

  // Back to the original period: it differs from the last one set, so again.
  WriteConfig("n1", ApiSection("k1", 45));
  ReloadBoth(*config, *syncer);
  EXPECT_EQ(Messages().back(), "Reset Target Syncer ticker interval to 45m");
  // Reload never syncs.
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(TargetSyncerTest, ReloadedPeriodTakesEffect) {
  // One real minute would never tick within the test; the reload brings a
  // period of one short minute, after which syncs come.
  server->Answer(kEndpoint, Json(R"({"code":200,"data":{"targets":[]}})"));
  WriteConfig("n1", ApiSection("k1", 100000));
  std::shared_ptr<Config> config = LoadConfig();
  ASSERT_NE(config, nullptr);
  // 100000 minutes of 50 ms make 5000 s, about 83 real minutes, so no tick can come before the
  // reload.
  TargetSyncer::SetMinuteForTesting(milliseconds(50));  // 100000 of these is still over an hour
  std::shared_ptr<TargetSyncer> syncer = StartSyncer(config);
  EXPECT_EQ(Requests().size(), 1u);

  WriteConfig("n1", ApiSection("k1", 1));
  ReloadBoth(*config, *syncer);
  // One request came from the start-up sync, so three need two ticks of the new period. A timer
  // still on the old one would run into the timeout.
  ASSERT_TRUE(WaitFor([&] { return Requests().size() >= 3; }));
}

TEST_F(TargetSyncerTest, ReloadChangingOnlyNodeNameChangesNothing) {
  TargetSyncer::SetMinuteForTesting(milliseconds(50));
  server->Answer(kEndpoint, Json(R"({"code":200,"data":{"targets":[]}})"));
  WriteConfig("old-node", ApiSection("k1", 1));
  std::shared_ptr<Config> config = LoadConfig();
  ASSERT_NE(config, nullptr);
  std::shared_ptr<TargetSyncer> syncer = StartSyncer(config);

  WriteConfig("new-node", ApiSection("k1", 1));
  const size_t before = Messages().size();
  ReloadBoth(*config, *syncer);
  // The node name alone does not count as a change: the syncer keeps its client, and with it the
  // name it was built with. In ReloadWithNewKeyReplacesTheClient the new name arrives only because
  // the key changed too.
  EXPECT_EQ(Count("Update Target Syncer"), 0u);
  EXPECT_EQ(Count("Reset Target Syncer"), 0u);
  // The short period lets syncs land around the reload, so their entries are allowed here and
  // nothing else is.
  for (size_t i = before; i < Messages().size(); ++i) EXPECT_TRUE(Messages()[i].starts_with("Sync targets"));

  // Drops the requests made before the reload, so that the two awaited below come from the time
  // after it.
  server->ClearRequests();
  ASSERT_TRUE(WaitFor([&] { return Requests().size() >= 2; }));
  for (const std::string& request : Requests()) {
    EXPECT_EQ(request, "Bearer k1 /api/v1/probe/mtr/?node_name=old-node");
  }
}

TEST_F(TargetSyncerTest, ReloadWithNothingChangedLogsNothing) {
  server->Answer(kEndpoint, Json(R"({"code":200,"data":{"targets":[]}})"));
  WriteConfig("n1", ApiSection("k1", 7));
  std::shared_ptr<Config> config = LoadConfig();
  ASSERT_NE(config, nullptr);
  std::shared_ptr<TargetSyncer> syncer = StartSyncer(config);
  const std::vector<std::string> before = Messages();
  ReloadBoth(*config, *syncer);
  // The 7 minutes are real, so no periodic sync can add an entry and the logs can be compared
  // whole.
  EXPECT_EQ(Messages(), before);
  // The store's reload brought the file's targets back; the syncer leaves them.
  EXPECT_EQ(config->GetTargets(), kFileTargets);
}

TEST_F(TargetSyncerTest, ReloadsDuringSyncsAreSafe) {
  // Periods of 2 and 4 ms make syncs overlap with the reloads as often as possible.
  TargetSyncer::SetMinuteForTesting(milliseconds(2));
  server->Answer(kEndpoint, Json(R"({"code":200,"data":{"targets":[{"dst":"10.0.0.5"}]}})"));
  WriteConfig("n1", ApiSection("k0", 1));
  std::shared_ptr<Config> config = LoadConfig();
  ASSERT_NE(config, nullptr);
  std::shared_ptr<TargetSyncer> syncer = StartSyncer(config);
  for (int i = 1; i <= 40; ++i) {
    // Key and period both change in each round: the period is 2 for odd i and 1 for even i,
    // starting from 1, so the first reload already differs.
    WriteConfig("n1", ApiSection("k" + std::to_string(i), 1 + i % 2));
    ReloadBoth(*config, *syncer);
    std::vector<MtrTarget> targets = config->GetTargets();
    const std::vector<MtrTarget> fromApi = {{"", "10.0.0.5", "", ""}};
    // Either list is right, depending on whether a sync has landed since the reload. A mixed or
    // partly written list is not.
    EXPECT_TRUE(targets == kFileTargets || targets == fromApi);
  }
  // Each of the 40 reloads brings a key not used before, so each must replace the client exactly
  // once, whatever syncs run meanwhile.
  EXPECT_EQ(Count("Update Target Syncer service config"), 40u);
  ASSERT_TRUE(WaitFor([&] {
    std::vector<std::string> requests = Requests();
    // The task must have survived the reloads and ended up with the last key.
    return !requests.empty() && requests.back().starts_with("Bearer k40 ");
  }));
}

}  // namespace
