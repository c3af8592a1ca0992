// TestPrometheus: configuration, start, readiness and queries.
#include "support/test_prometheus.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/http_get.h"

// Runs a Prometheus server inside a namespace of the test network and queries it over HTTP. Start
// writes the configuration, launches the server and polls until it is ready. Query builds on Get
// and Get on GetUrl, which sends the request from a thread inside the same namespace, since the
// server listens only on the loopback there. The network is held by reference and must outlive
// this object.
TestPrometheus::TestPrometheus(const TestNet& net, std::string host, std::string dir, std::vector<std::string> targets,
                               int port)
    : net_(net), host_(std::move(host)), dir_(std::move(dir)), targets_(std::move(targets)), port_(port) {}

Status TestPrometheus::Start() {
  std::filesystem::create_directories(dir_ + "/data");
  {
    std::ofstream config(dir_ + "/prometheus.yml");
    config << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
           << "scrape_configs:\n  - job_name: hopvane\n    static_configs:\n      - targets: [";
    // Targets a:1 and b:2 give ["a:1", "b:2"].
    for (size_t i = 0; i < targets_.size(); ++i) config << (i ? ", " : "") << '"' << targets_[i] << '"';
    config << "]\n";
  }
  SubprocessOptions options;
  options.argv = net_.ExecArgv(
      host_, {"prometheus", "--config.file=" + dir_ + "/prometheus.yml", "--storage.tsdb.path=" + dir_ + "/data",
              "--web.listen-address=127.0.0.1:" + std::to_string(port_)});
  Result<std::unique_ptr<Subprocess>> started = Subprocess::Start(options);
  if (!started.ok()) return started.error();
  process_ = std::move(started.value());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before readiness, so a server that exits early, say over its configuration, fails at
    // once with its stderr instead of after 60 s.
    if (process_->Ended()) return Error("prometheus ended: " + process_->StderrSoFar());
    if (Get("/-/ready").ok()) return Status::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return Error("prometheus not ready after 60 s: " + process_->StderrSoFar());
}

Result<std::string> TestPrometheus::GetUrl(const std::string& url) const {
  // A placeholder that the lambda overwrites; if the namespace cannot be entered, that error is
  // returned instead.
  Result<HttpReply> reply = Error("not run");
  Status entered = net_.InNamespace(host_, [&] { reply = HttpGet(url); });
  if (!entered.ok()) return entered.error();
  if (!reply.ok()) return reply.error();
  if (reply.value().status != 200) {
    return Error("GET " + url + ": status " + std::to_string(reply.value().status) + ": " + reply.value().body);
  }
  return reply.value().body;
}

Result<std::string> TestPrometheus::Get(const std::string& path) const {
  return GetUrl("http://127.0.0.1:" + std::to_string(port_) + path);
}

Result<nlohmann::json> TestPrometheus::Query(const std::string& expr, std::optional<double> at) const {
  std::string path = "/api/v1/query?query=" + UrlEncode(expr);
  if (at) path += "&time=" + std::to_string(*at);
  Result<std::string> body = Get(path);
  if (!body.ok()) return body.error();
  // The false turns parse exceptions off: a malformed body becomes a discarded value and shares
  // the error below with a failed query.
  nlohmann::json answer = nlohmann::json::parse(body.value(), nullptr, false);
  if (answer.is_discarded() || answer.value("status", "") != "success") {
    return Error("query " + expr + ": " + body.value());
  }
  return answer["data"]["result"];
}

// The API gives a sample as [time, "value"] with the value as a string, so it is parsed here;
// "NaN" and "+Inf" parse too.
double SampleValue(const nlohmann::json& sample) { return std::stod(sample["value"][1].get<std::string>()); }
