// The configuration store on real files: loading and defaults, the refusal
// of periods the timers cannot run, read errors, reloads that fail without
// touching the store, the target list's ownership and the run options.
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "config/probe_sockets_name.h"
#include "support/temp_dir.h"

namespace {

// Everything a store holds, for before/after comparisons.
struct Snapshot {
  // The order of the members matters: Take and the expected values in the tests fill them by
  // position. A member added at the end but not in Take would be value-initialised there and would
  // hide changes in the store.
  std::string NodeName;
  int64_t Interval, MaxHops, PingCount, TimeoutMs;
  APIConfig APICfg;
  std::vector<MtrTarget> Targets;
  ProbeSockets ProbeSocketsMode;
  int64_t ProbeRate;
  // Compares member by member, so APIConfig and MtrTarget need an equality operator too.
  bool operator==(const Snapshot&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. It prints
// the number of targets and leaves out the API settings, so two snapshots that look alike in a
// failure differ in one of those.
void PrintTo(const Snapshot& s, std::ostream* os) {
  *os << "{node_name='" << s.NodeName << "' interval=" << s.Interval << " max_hops=" << s.MaxHops
      << " ping_count=" << s.PingCount << " timeout_ms=" << s.TimeoutMs << " targets=" << s.Targets.size()
      << " probe_sockets=" << ProbeSocketsName(s.ProbeSocketsMode) << " probe_rate=" << s.ProbeRate << "}";
}

// Mixes plain fields with getters, one read after another, so the result is a single state only
// while no other thread changes the store.
Snapshot Take(Config& config) {
  return {config.NodeName,          config.Interval, config.MaxHops,      config.PingCount,
          config.TimeoutMs,         config.APICfg,   config.GetTargets(), config.CurrentProbeSockets(),
          config.CurrentProbeRate()};
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TempDir::Make("config");
    ASSERT_TRUE(made.ok()) << made.error().message();
    temp_ = std::move(made.value());
    dir_ = temp_->path();
    path_ = temp_->File("hopvane.yaml");
  }

  // Binary mode keeps the bytes exactly as given, which the invalid UTF-8 case needs. The path
  // stays the same from call to call, so a later Reload of an existing store picks up the new
  // text.
  void Write(const std::string& text) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // Returns null after recording a failure, since ASSERT cannot be used in a function that returns
  // a value. Callers therefore assert on the pointer before using it.
  std::shared_ptr<Config> Load(const std::string& text) {
    Write(text);
    Result<std::shared_ptr<Config>> config = NewConfig(path_);
    EXPECT_TRUE(config.ok()) << text << "\n -> " << config.error().message();
    return config.ok() ? config.value() : nullptr;
  }

  std::unique_ptr<TempDir> temp_;
  std::string dir_;
  std::string path_;
};

// Each setting differs from its default, for example interval 20 against 60 and ping_count 3
// against 5. A value that was lost or reset on the way thus shows up in a comparison.
const char kFullFile[] =
    "node_name: file-node\n"
    "interval: 20\nmax_hops: 12\nping_count: 3\ntimeout_ms: 250\nprobe_sockets: shared\nprobe_rate: 300\n"
    "api:\n  server_addr: http://127.0.0.1:9/\n  api_key: secret\n  update_duration_minutes: 7\n"
    "targets:\n"
    "  - {src: 127.0.0.1, dst: 127.0.0.2, target_node: b, operator: x}\n"
    "  - {dst: 127.0.0.3}\n"
    "  - {dst: 127.0.0.3, protocol: tcp, port: 8443}\n";

// Keys missing from a target load as empty strings. The second and third targets share a
// destination and both stay, in file order: the list is not reduced to unique addresses.
const std::vector<MtrTarget> kFullFileTargets = {{"127.0.0.1", "127.0.0.2", "b", "x"},
                                                 {"", "127.0.0.3", "", ""},
                                                 {"", "127.0.0.3", "", "", ProbeProtocol::kTcp, 8443}};

TEST_F(ConfigFile, OnlyNodeNameTakesEveryDefault) {
  auto config = Load("node_name: n1\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->NodeName, "n1");
  EXPECT_EQ(config->Interval, 60);
  EXPECT_EQ(config->MaxHops, 30);
  EXPECT_EQ(config->PingCount, 5);
  EXPECT_EQ(config->TimeoutMs, 1000);
  // The extra parentheses are needed because the preprocessor would split the macro's arguments at
  // the commas inside the braces.
  EXPECT_EQ(config->APICfg, (APIConfig{"", "", 30}));
  EXPECT_TRUE(config->GetTargets().empty());
  // The fields hold bare numbers; these getters attach the unit, seconds for the interval and
  // minutes for the update period.
  EXPECT_EQ(config->CurrentInterval(), std::chrono::seconds(60));
  EXPECT_EQ(config->CurrentUpdatePeriod(), std::chrono::minutes(30));
  EXPECT_EQ(config->CurrentProbeSockets(), ProbeSockets::kPerProbe);
}

TEST_F(ConfigFile, EmptyFileAndNonMappingLoadDefaults) {
  // An empty document, a list and a plain scalar are well-formed YAML with no settings in them, so
  // they load as defaults rather than as errors. The node name stays empty.
  for (const char* text : {"", "# comments only\n", "- a\n- b\n", "just text\n"}) {
    auto config = Load(text);
    ASSERT_TRUE(config) << text;
    EXPECT_EQ(Take(*config), (Snapshot{"", 60, 30, 5, 1000, {"", "", 30}, {}, ProbeSockets::kPerProbe, 0})) << text;
  }
}

TEST_F(ConfigFile, FullFileLoadsAsWritten) {
  auto config = Load(kFullFile);
  ASSERT_TRUE(config);
  EXPECT_EQ(Take(*config), (Snapshot{"file-node",
                                     20,
                                     12,
                                     3,
                                     250,
                                     {"http://127.0.0.1:9/", "secret", 7},
                                     kFullFileTargets,
                                     ProbeSockets::kShared,
                                     300}));
}

// The numbers are what the store should hold after loading, in the order the test checks them, and
// not what the file says.
struct StoredCase {
  const char* file;
  int64_t interval, maxHops, pingCount, timeoutMs, updateMinutes;
};

class StoredValues : public ConfigFile, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredValues, AfterDefaults) {
  const StoredCase& c = GetParam();
  auto config = Load(c.file);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Interval, c.interval);
  EXPECT_EQ(config->MaxHops, c.maxHops);
  EXPECT_EQ(config->PingCount, c.pingCount);
  EXPECT_EQ(config->TimeoutMs, c.timeoutMs);
  EXPECT_EQ(config->APICfg.UpdateDurationMinutes, c.updateMinutes);
}

INSTANTIATE_TEST_SUITE_P(
    ConfigFile, StoredValues,
    ::testing::Values(
        StoredCase{"interval: 0\n", 60, 30, 5, 1000, 30}, StoredCase{"interval: \"30\"\n", 60, 30, 5, 1000, 30},
        StoredCase{"interval: yes\n", 60, 30, 5, 1000, 30}, StoredCase{"interval: 0.5\n", 60, 30, 5, 1000, 30},
        StoredCase{"interval: 30.9\n", 30, 30, 5, 1000, 30}, StoredCase{"interval: 0x10\n", 16, 30, 5, 1000, 30},
        StoredCase{"interval: 1_000\n", 1000, 30, 5, 1000, 30}, StoredCase{"intervall: 5\n", 60, 30, 5, 1000, 30},
        // Negative settings other than the periods are stored as read.
        StoredCase{"max_hops: -5\nping_count: -1\ntimeout_ms: -100\n", 60, -5, -1, -100, 30},
        StoredCase{"max_hops: 0\nping_count: 0\ntimeout_ms: 0\n", 60, 30, 5, 1000, 30},
        // The largest periods whose nanoseconds fit 64 bits.
        StoredCase{"interval: 9223372036\napi: {update_duration_minutes: 153722867}\n", 9223372036, 30, 5, 1000,
                   153722867},
        StoredCase{"interval: 1\napi: {update_duration_minutes: 1}\n", 1, 30, 5, 1000, 1}));

// ---- failures leave the store as it was -----------------------------------

struct BadFileCase {
  // Becomes part of the test's name, so it must be unique in the list and made of letters, digits
  // or underscores.
  const char* name;
  // A std::string because one case builds its text at run time from 100000 brackets.
  std::string text;
  std::string error;  // start of the error text
};

class BadFiles : public ConfigFile, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadFiles, RefusedAndStoreUnchanged) {
  const BadFileCase& c = GetParam();
  auto config = Load(kFullFile);
  ASSERT_TRUE(config);
  // The name and the targets are moved away from both the file and the defaults first. A reload
  // that applied part of a bad file, or reset the store before failing, would then change the
  // snapshot.
  config->NodeName = "from-command-line";
  config->UpdateTargets({{"10.9.9.9", "10.9.9.8", "api", "api-op"}});
  Snapshot before = Take(*config);

  Write(c.text);
  Status status = config->Reload();
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.message().starts_with(c.error)) << status.message();
  EXPECT_EQ(Take(*config), before);

  // A first load of the same file must fail with the same words, so the checks cannot differ
  // between start-up and reload.
  Result<std::shared_ptr<Config>> fresh = NewConfig(path_);
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error().message(), status.message());
}

INSTANTIATE_TEST_SUITE_P(
    ConfigFile, BadFiles,
    ::testing::Values(
        BadFileCase{"NotWellFormed", "node_name: a\ninterval: [1\n", "YAML error: line "},
        BadFileCase{"UndefinedAnchor", "node_name: *x\n", "YAML error: line 1: unknown anchor 'x' referenced"},
        BadFileCase{"InvalidUtf8", "node_name: \xff\n", "YAML error: line 1: "},
        BadFileCase{"DeepNesting", std::string(100000, '['), "YAML error: line 1: "},
        BadFileCase{"NegativeInterval", "node_name: n\ninterval: -5\n",
                    "interval: -5 is out of range (1 to 9223372036 seconds)"},
        BadFileCase{"HugeInterval", "interval: 9223372037\n",
                    "interval: 9223372037 is out of range (1 to 9223372036 seconds)"},
        BadFileCase{"NegativeUpdateDuration", "api: {update_duration_minutes: -1}\n",
                    "update_duration_minutes: -1 is out of range (1 to 153722867 minutes)"},
        BadFileCase{"HugeUpdateDuration", "api: {update_duration_minutes: 153722868}\n",
                    "update_duration_minutes: 153722868 is out of range (1 to 153722867 minutes)"},
        BadFileCase{"MinInt64Interval", "interval: -9223372036854775808\n",
                    "interval: -9223372036854775808 is out of range"},
        // The stored mode is shared; a bad one must not reset it to the default.
        BadFileCase{"UnknownProbeSockets", "node_name: n\nprobe_sockets: fast\n",
                    "YAML error: probe_sockets: fast is not per-probe, shared or datagram"},
        // The stored rate is 300; a bad one must neither lift nor reset it.
        BadFileCase{"NegativeProbeRate", "node_name: n\nprobe_rate: -1\n",
                    "YAML error: probe_rate: -1 is not a whole number of probes per second"},
        BadFileCase{"FractionalProbeRate", "probe_rate: 99.5\n",
                    "YAML error: probe_rate: 99.5 is not a whole number of probes per second"},
        // One bad target refuses the whole file, its good targets with it.
        BadFileCase{"UnknownTargetProtocol", "targets: [{dst: 127.0.0.9}, {dst: 127.0.0.9, protocol: sctp}]\n",
                    "YAML error: target 2: protocol: sctp is not icmp, tcp or udp"},
        BadFileCase{"TargetPortOutOfRange", "targets: [{dst: 127.0.0.9, protocol: udp, port: 70000}]\n",
                    "YAML error: target 1: port: 70000 is not a whole number from 1 to 65535"},
        BadFileCase{"PortOnIcmpTarget", "targets: [{dst: 127.0.0.9, port: 443}]\n",
                    "YAML error: target 1: port: 443 is not allowed on an icmp target"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigFile, MissingFile) {
  auto config = Load(kFullFile);
  ASSERT_TRUE(config);
  // Taken before the file is removed. Reload opens the path anew, so the loss shows up there, and
  // the values already loaded must survive it.
  Snapshot before = Take(*config);
  std::filesystem::remove(path_);

  Status status = config->Reload();
  EXPECT_EQ(status.message(), "open " + path_ + ": no such file or directory");
  EXPECT_EQ(Take(*config), before);

  Result<std::shared_ptr<Config>> fresh = NewConfig(path_);
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error().message(), "open " + path_ + ": no such file or directory");
}

TEST_F(ConfigFile, DirectoryAsPath) {
  // On Linux a directory can be opened for reading and the failure comes from the read itself,
  // hence "read" and not "open" in the message.
  Result<std::shared_ptr<Config>> config = NewConfig(dir_);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message(), "read " + dir_ + ": is a directory");
}

TEST_F(ConfigFile, PathThroughAFile) {
  Write(kFullFile);
  // A regular file stands where a directory is needed, so the open fails with a different reason
  // from that of a missing file.
  std::string inside = path_ + "/config.yaml";
  Result<std::shared_ptr<Config>> config = NewConfig(inside);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message(), "open " + inside + ": not a directory");
}

TEST_F(ConfigFile, UnreadableFile) {
  // Permission bits do not stop root from reading, so the load would succeed and the test would
  // fail for no fault of the store.
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  Write(kFullFile);
  // Mode 0 takes the read permission from the owner as well. The file can still be deleted
  // afterwards, since that depends on the directory's permissions.
  ASSERT_EQ(chmod(path_.c_str(), 0), 0);
  Result<std::shared_ptr<Config>> config = NewConfig(path_);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message(), "open " + path_ + ": permission denied");
}

// ---- reload and the target list -------------------------------------------

TEST_F(ConfigFile, ReloadBringsBackTheFileList) {
  auto config = Load(kFullFile);
  ASSERT_TRUE(config);
  std::vector<MtrTarget> fromApi = {{"", "192.0.2.1", "api-node", "api-op"}};
  // A list set this way lasts until the next successful reload. The file has not changed in
  // between, yet Reload puts its targets back.
  config->UpdateTargets(fromApi);
  EXPECT_EQ(config->GetTargets(), fromApi);

  ASSERT_TRUE(config->Reload().ok());
  EXPECT_EQ(config->GetTargets(), kFullFileTargets);
}

TEST_F(ConfigFile, ReloadTakesNewValuesAndNodeName) {
  auto config = Load(kFullFile);
  ASSERT_TRUE(config);
  // A successful reload overwrites this value with the file's, while a failed one keeps it, as the
  // bad-file cases show. Code that wants its own name to last has to set it again after Reload.
  config->NodeName = "from-command-line";
  // Leaves out most keys on purpose: the interval goes from 20 back to 60, so a reload starts from
  // the defaults and not from the values held before.
  Write("node_name: second\nmax_hops: 8\ntargets: [{dst: 127.0.0.9}]\n");
  ASSERT_TRUE(config->Reload().ok());
  // The file before set probe_sockets: shared and probe_rate: 300; without
  // the keys the defaults are back.
  EXPECT_EQ(
      Take(*config),
      (Snapshot{"second", 60, 8, 5, 1000, {"", "", 30}, {{"", "127.0.0.9", "", ""}}, ProbeSockets::kPerProbe, 0}));
}

// The mode follows the file from reload to reload, either way.
TEST_F(ConfigFile, ReloadSwitchesProbeSockets) {
  auto config = Load("probe_sockets: per-probe\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->CurrentProbeSockets(), ProbeSockets::kPerProbe);
  // Each mode differs from the one before it, so a mode that stuck after the first change, or fell
  // back to the default, would fail in one of the rounds.
  for (ProbeSockets mode : {ProbeSockets::kShared, ProbeSockets::kPerProbe, ProbeSockets::kShared}) {
    // The test relies on ProbeSocketsName giving the same spelling that the configuration parser
    // accepts.
    Write("probe_sockets: " + std::string(ProbeSocketsName(mode)) + "\n");
    ASSERT_TRUE(config->Reload().ok());
    EXPECT_EQ(config->CurrentProbeSockets(), mode) << ProbeSocketsName(mode);
  }
}

TEST_F(ConfigFile, UpdateTargetsReplacesWithEmpty) {
  auto config = Load(kFullFile);
  ASSERT_TRUE(config);
  // An empty list is a real update that clears the targets, not a sign that nothing changed.
  config->UpdateTargets({});
  EXPECT_TRUE(config->GetTargets().empty());
}

TEST_F(ConfigFile, GetTargetsReturnsAnIndependentCopy) {
  auto config = Load(kFullFile);
  ASSERT_TRUE(config);
  std::vector<MtrTarget> copy = config->GetTargets();
  // Indexing is valid because the full file has three targets. Changing an element and then the
  // length covers both ways in which shared storage would show.
  copy[0].Dst = "changed";
  copy.push_back({"a", "b", "c", "d"});
  EXPECT_EQ(config->GetTargets(), kFullFileTargets);
}

// ---- run options ------------------------------------------------------------

TEST_F(ConfigFile, GenerateMtrOptionsUsesStoreDefaults) {
  auto config = Load("node_name: n\n");
  ASSERT_TRUE(config);
  // The same defaults as in the plain fields have to arrive in the options, although the file sets
  // none of them.
  MtrOptions options = config->GenerateMtrOptions();
  EXPECT_EQ(options.MaxHops(), 30);
  EXPECT_EQ(options.SntSize(), 5);
  EXPECT_EQ(options.TimeoutMs(), 1000);
}

TEST_F(ConfigFile, GenerateMtrOptionsCarriesValuesAsRead) {
  // The negative count passes through unchanged: neither loading nor building the options clamps
  // it, so code that uses SntSize has to expect values below zero.
  auto config = Load("max_hops: 12\nping_count: -2\ntimeout_ms: 250\n");
  ASSERT_TRUE(config);
  MtrOptions options = config->GenerateMtrOptions();
  EXPECT_EQ(options.MaxHops(), 12);
  EXPECT_EQ(options.SntSize(), -2);
  EXPECT_EQ(options.TimeoutMs(), 250);
}

}  // namespace
