// The real daemon against a target API that misbehaves at start-up: the
// connection cut mid-body, a body that is not UTF-8, JSON nested 10000
// deep, a body over the size cap. Each costs one "Get targets error: "
// entry; the file's targets stay in force and are measured, and the daemon
// still stops cleanly. Every body but the cut-off one would be a valid answer
// naming another target if the fault went unnoticed.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "config/http_client.h"
#include "support/daemon_under_test.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

const char kFaultyEndpoint[] = "/api/v1/probe/mtr/";

std::string AnswerNaming(const std::string& targetNode) {
  return R"({"code":200,"message":"ok","data":{"targets":[{"src":"","dst":"127.0.0.1","target_node":")" + targetNode +
         R"(","operator":"api"}]}})";
}

std::string NestedTargets(size_t depth) {
  return R"({"code":200,"message":"ok","data":{"targets":[)" + std::string(depth, '[') + std::string(depth, ']') +
         "]}}";
}

struct ApiFault {
  const char* name;
  ScriptedAnswer answer;
};

void PrintTo(const ApiFault& fault, std::ostream* out) { *out << fault.name; }

std::vector<ApiFault> Faults() {
  std::vector<ApiFault> faults;
  {
    // What arrives before the cut is a whole, valid answer: only a client
    // that notices the missing bytes refuses it.
    ScriptedAnswer answer;
    answer.body = AnswerNaming("api-target");
    answer.padTo = answer.body.size() + 4096;
    answer.cutAfter = answer.body.size() + 16;
    faults.push_back({"ConnectionCutMidBody", answer});
  }
  {
    ScriptedAnswer answer;
    answer.body = AnswerNaming("api-target\xff\xfe");
    faults.push_back({"InvalidUtf8", answer});
  }
  {
    ScriptedAnswer answer;
    answer.body = NestedTargets(10000);
    faults.push_back({"NestedTenThousandDeep", answer});
  }
  {
    // Deep inside a key that is otherwise ignored, and never closed: the
    // reader has to walk every level before it finds the end missing.
    ScriptedAnswer answer;
    answer.body = R"({"code":200,"data":{"targets":[]},"extra":)" + std::string(10000, '[');
    faults.push_back({"NestedTenThousandDeepUnclosed", answer});
  }
  {
    ScriptedAnswer answer;
    answer.body = AnswerNaming("api-target");
    answer.padTo = kMaxResponseBodyBytes + 1;
    faults.push_back({"BodyOverTheCap", answer});
  }
  return faults;
}

class FaultsApiTest : public ::testing::TestWithParam<ApiFault> {};

TEST_P(FaultsApiTest, OneErrorEntryAndTheFileTargetsAreStillMeasured) {
  auto server = TestHttpServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  server.value()->Answer(kFaultyEndpoint, GetParam().answer);
  auto dir = TempDir::Make();
  ASSERT_TRUE(dir.ok()) << dir.error().message();

  DaemonUnderTest daemon(dir.value()->path());
  daemon.WriteConfig(
      "node_name: n1\ninterval: 1\nmax_hops: 2\nping_count: 1\ntimeout_ms: 200\n"
      "api:\n  server_addr: " +
      server.value()->Url() +
      "\n  api_key: k1\n  update_duration_minutes: 30\n"
      "targets:\n  - src: \"\"\n    dst: 127.0.0.1\n    target_node: file-target\n"
      "    operator: file\n");
  ASSERT_TRUE(daemon.Start(daemon.Argv()).ok());
  ASSERT_TRUE(daemon.WaitForEntry("Start Server"));
  std::vector<json> reports = daemon.WaitForReports(2);
  ASSERT_GE(reports.size(), 2u) << daemon.process().StderrSoFar();
  for (const json& report : reports) EXPECT_EQ(report["TargetNode"], "file-target") << report.dump();
  EXPECT_EQ(server.value()->Requests().size(), 1u);

  ASSERT_TRUE(daemon.WaitUntilSignalLoopReady());
  ASSERT_TRUE(daemon.Signal(SIGINT).ok());
  SubprocessResult result = daemon.Wait();
  EXPECT_TRUE(result.ExitedWith(1)) << result.Describe();

  std::vector<std::string> entries = daemon.Entries();
  std::vector<std::string> errors;
  for (const std::string& entry : entries) {
    EXPECT_EQ(entry.rfind("Sync targets: ", 0), std::string::npos) << entry;
    if (entry.rfind("Get targets error: ", 0) == 0) errors.push_back(entry);
  }
  ASSERT_EQ(errors.size(), 1u) << result.stderrText;
  EXPECT_GT(errors[0].size(), std::string("Get targets error: ").size());
  EXPECT_EQ(CountEntries(entries, "Server Exit"), 1u);
  std::cout << GetParam().name << ": " << errors[0] << "\n";
}

INSTANTIATE_TEST_SUITE_P(TargetApi, FaultsApiTest, ::testing::ValuesIn(Faults()),
                         [](const ::testing::TestParamInfo<ApiFault>& info) { return info.param.name; });

}  // namespace
