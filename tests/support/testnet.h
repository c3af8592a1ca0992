// The routed test network of scripts/testnet, for tests that need real
// routers: src -- r1 -- r2 -- r3 -- dst in network namespaces, IPv4 and
// IPv6, the destination at exactly TTL 4 (see the script's header for the
// addresses and the fault commands).
//
//   TestNet net;                       // up, under a prefix unique to this
//   if (!net.ok()) GTEST_SKIP() << net.error();   // process and instance
//   net.Script({"silent-hop", "2"});
//   MtrResult r;
//   net.InSource([&] { r = RunMtr("", net.Addr("DST4"), options); });
//   ip netns exec <net.Namespace("src")> hopvane ...   (end-to-end)
//
// The destructor takes the network down. Needs root; without it ok() is
// false and error() says why.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

class TestNet {
 public:
  TestNet();
  ~TestNet();
  TestNet(const TestNet&) = delete;
  TestNet& operator=(const TestNet&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& prefix() const { return prefix_; }

  // A value printed by "testnet addrs", e.g. Addr("DST4"), Addr("HOP2_6");
  // empty for an unknown key.
  std::string Addr(const std::string& key) const;
  // The namespace name of "src", "r1", "r2", "r3" or "dst".
  std::string Namespace(const std::string& host) const { return prefix_ + "-" + host; }

  // Runs "scripts/testnet COMMAND PREFIX ARGS..." ({"silent-tail", "3"},
  // {"clear"}); returns its standard output.
  Result<std::string> Script(const std::vector<std::string>& command_and_args) const;
  // KEY=VALUE lines of "counters" or "stats" as numbers.
  Result<std::map<std::string, long long>> Numbers(const std::string& command) const;

  // Runs `body` on a fresh thread that has entered the namespace of `host`,
  // and waits for it. The calling thread (and so the rest of the test
  // process) stays in its own namespace. Fails when the namespace cannot be
  // entered; `body` is not run then.
  Status InNamespace(const std::string& host, const std::function<void()>& body) const;
  Status InSource(const std::function<void()>& body) const { return InNamespace("src", body); }

  // The argv that runs `argv` inside the namespace of `host` (ip netns exec).
  std::vector<std::string> ExecArgv(const std::string& host, const std::vector<std::string>& argv) const;

  static std::string ScriptPath();

 private:
  std::string prefix_;
  std::map<std::string, std::string> addrs_;
  bool ok_ = false;
  std::string error_;
};

// Enters the network namespace named `name` (as "ip netns" names them) on
// the calling thread only.
Status EnterNetworkNamespace(const std::string& name);
