// A real forwarding proxy for client tests: Debian's tinyproxy, configured
// for loopback and started in the foreground by the test. Its log shows the
// requests it relayed (CONNECT tunnels included).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "support/http_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

class TestProxy {
 public:
  static Result<std::unique_ptr<TestProxy>> Start();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string Url() const;
  std::string LogText() const;

  TestProxy(std::unique_ptr<TempDir> dir, int port) : dir_(std::move(dir)), port_(port) {}

 private:
  std::unique_ptr<TempDir> dir_;
  int port_;
  std::unique_ptr<Subprocess> process_;  // destroyed first: stops the proxy before its directory goes
};
