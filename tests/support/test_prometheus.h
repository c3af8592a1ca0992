// A real Prometheus (Debian's prometheus binary) for metrics tests: started
// inside a test network namespace with a generated configuration that
// scrapes given targets every second, its own storage in a directory of
// the test's, its web API on the namespace's loopback. Queries go through
// its HTTP API from a thread that enters the namespace.
//
//   TestPrometheus prometheus(net, "src", dir, {"127.0.0.1:9469"});
//   ASSERT_TRUE(prometheus.Start().ok());
//   Result<nlohmann::json> r = prometheus.Query("hopvane_path_hops");
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "support/subprocess.h"
#include "support/testnet.h"

// The address the daemon under test serves its metrics on, for Prometheus to
// scrape.
inline constexpr const char* kMetricsListen = "127.0.0.1:9469";

// The value of one sample of a query's "data.result" array.
double SampleValue(const nlohmann::json& sample);

class TestPrometheus {
 public:
  TestPrometheus(const TestNet& net, std::string host, std::string dir, std::vector<std::string> targets,
                 int port = 9090);

  // Starts it and waits until it answers /-/ready.
  Status Start();

  // The "data.result" array of an instant query at `at` (seconds since the
  // epoch; now when absent). Fails when the query fails.
  Result<nlohmann::json> Query(const std::string& expr, std::optional<double> at = std::nullopt) const;
  // GET of `path` ("/api/v1/..."), run inside the namespace.
  Result<std::string> Get(const std::string& path) const;
  // GET of any URL from inside the namespace (e.g. the daemon's /metrics).
  Result<std::string> GetUrl(const std::string& url) const;

  Subprocess& process() { return *process_; }

 private:
  const TestNet& net_;
  std::string host_;
  std::string dir_;
  std::vector<std::string> targets_;
  int port_;
  std::unique_ptr<Subprocess> process_;
};
