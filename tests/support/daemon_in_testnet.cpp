// Bringing the test network up once per suite and a daemon up once per test.
#include "support/daemon_in_testnet.h"

std::string ProbeSocketsLine(ProbeEngine engine) {
  return engine == ProbeEngine::kShared ? "probe_sockets: shared\n" : "";
}

std::string ProbeEngineName(ProbeEngine engine) { return engine == ProbeEngine::kShared ? "Shared" : "PerProbe"; }

void PrintTo(ProbeEngine engine, std::ostream* out) { *out << ProbeEngineName(engine); }

// Static because gtest makes a new fixture object for each test, while the network has to outlast
// them.
std::unique_ptr<TestNet> DaemonInTestNet::net_;

void DaemonInTestNet::SetUpTestSuite() { net_ = std::make_unique<TestNet>(); }

void DaemonInTestNet::TearDownTestSuite() { net_.reset(); }

void DaemonInTestNet::SetUp() {
  // Skipping here, not in SetUpTestSuite, gives each test its own reason. daemon_ is then still
  // null; gtest leaves out the test body but runs TearDown, where resetting a null pointer does
  // nothing.
  if (!net_->ok()) GTEST_SKIP() << net_->error();
  auto dir = TempDir::Make("daemon");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  dir_ = std::move(dir.value());
  daemon_ = std::make_unique<DaemonUnderTest>(dir_->path());
}

void DaemonInTestNet::TearDown() { daemon_.reset(); }

std::vector<std::string> DaemonInTestNet::RealHops(int ipVersion) {
  const std::string v = std::to_string(ipVersion);
  // For ipVersion 6 the keys are HOP1_6, HOP2_6, HOP3_6 and DST6; the destination's key has no
  // underscore.
  return {Addr("HOP1_" + v), Addr("HOP2_" + v), Addr("HOP3_" + v), Addr("DST" + v)};
}

std::string DaemonInTestNet::CheapCycles(int intervalSeconds) {
  return "interval: " + std::to_string(intervalSeconds) + "\nmax_hops: 6\nping_count: 1\ntimeout_ms: 300\n";
}

void DaemonInTestNet::StartOnSource(const std::vector<std::string>& extra) {
  ASSERT_TRUE(daemon_->Start(net_->ExecArgv("src", daemon_->Argv(extra))).ok());
  // A failed wait prints the daemon's stderr, which usually tells why it did not come up.
  ASSERT_TRUE(daemon_->WaitForEntry("Start Server")) << daemon_->process().StderrSoFar();
  ASSERT_TRUE(daemon_->WaitUntilSignalLoopReady()) << daemon_->process().StderrSoFar();
}
