// The Exposer's lifetime, its CivetWeb options and the request filter that
// answers / and unknown paths before the Exposer's /metrics handler.
#include "metrics/metrics_listener.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/exposer.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <exception>
#include <string_view>

#include "base/log.h"
#include "metrics/daemon_metrics.h"
#include "metrics/listen_address.h"

namespace {

constexpr std::string_view kMetricsPath = "/metrics";
constexpr std::string_view kIndexPage =
    "<html><head><title>hopvane</title></head><body><a href=\"/metrics\">Metrics</a></body></html>\n";

// Enough workers that a client which connects and sends nothing cannot
// starve Prometheus; the request timeout frees its worker again.
constexpr const char* kWorkerThreads = "4";
constexpr const char* kRequestTimeoutMs = "5000";

void SendIndex(mg_connection* connection, bool withBody) {
  mg_printf(connection,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %zu\r\n"
            "Connection: close\r\n\r\n",
            kIndexPage.size());
  if (withBody) mg_write(connection, kIndexPage.data(), kIndexPage.size());
}

// The Exposer starts serving before its /metrics handler is registered,
// and on its way down drops the handler before it stops serving: in both
// windows CivetWeb would answer 404. A scrape that comes while its port's
// server is starting waits for the handler; one that comes while it closes
// is told to come back.
class ServingPorts {
 public:
  enum class State { kStarting, kClosing };

  void Set(int port, State state) {
    std::lock_guard<std::mutex> guard(mutex_);
    ports_[port] = state;
  }
  void Clear(int port) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ports_.erase(port);
    }
    changed_.notify_all();
  }
  // False when the server on `port` is closing.
  bool WaitUntilServing(int port) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait_for(guard, std::chrono::seconds(5), [&] {
      auto it = ports_.find(port);
      return it == ports_.end() || it->second != State::kStarting;
    });
    auto it = ports_.find(port);
    return it == ports_.end() || it->second != State::kClosing;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, State> ports_;
};

ServingPorts& Serving() {
  static ServingPorts* const ports = std::make_unique<ServingPorts>().release();  // outlives every server thread
  return *ports;
}

// Runs before CivetWeb looks for a handler: 0 hands the request on (only
// /metrics), anything else is the status this callback already sent.
int FilterRequest(mg_connection* connection) {
  const mg_request_info* request = mg_get_request_info(connection);
  std::string_view path = request->local_uri != nullptr ? request->local_uri : "";
  std::string_view method = request->request_method != nullptr ? request->request_method : "";
  if (path == kMetricsPath) {
    if (Serving().WaitUntilServing(request->server_port)) return 0;
    mg_send_http_error(connection, 503, "%s", "Service Unavailable: the metrics listener is closing");
    return 503;
  }
  if (path == "/" && (method == "GET" || method == "HEAD")) {
    SendIndex(connection, method == "GET");
    return 200;
  }
  mg_send_http_error(connection, 404, "%s", "Not Found");
  return 404;
}

// CivetWeb logs nothing of its own into the daemon's diagnostic log.
int SilenceLog(const mg_connection*, const char*) { return 1; }

const CivetCallbacks& Callbacks() {
  static const CivetCallbacks callbacks = [] {
    CivetCallbacks value;
    value.begin_request = FilterRequest;
    value.log_message = SilenceLog;
    return value;
  }();
  return callbacks;
}

// The web server's threads inherit the creating thread's signal mask: they
// must never take the signals that belong to the signal loop.
class ControlSignalsBlocked {
 public:
  ControlSignalsBlocked() {
    sigset_t control;
    sigemptyset(&control);
    sigaddset(&control, SIGINT);
    sigaddset(&control, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &control, &previous_);
  }
  ~ControlSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

bool SamePort(const std::string& a, const std::string& b) {
  Result<ListenAddress> first = ParseListenAddress(a);
  Result<ListenAddress> second = ParseListenAddress(b);
  return first.ok() && second.ok() && first.value().port == second.value().port;
}

}  // namespace

Result<std::unique_ptr<prometheus::Exposer>> OpenMetricsExposer(const std::string& text) {
  Result<ListenAddress> address = ParseListenAddress(text);
  if (!address.ok()) return address.error();
  if (Status probed = ProbeListen(address.value()); !probed.ok()) return probed.error();
  std::vector<std::string> options = {"listening_ports",    address.value().ToString(),
                                      "num_threads",        kWorkerThreads,
                                      "request_timeout_ms", kRequestTimeoutMs};
  const int port = address.value().port;
  Serving().Set(port, ServingPorts::State::kStarting);
  Result<std::unique_ptr<prometheus::Exposer>> opened = [&]() -> Result<std::unique_ptr<prometheus::Exposer>> {
    try {
      ControlSignalsBlocked blocked;
      auto exposer = std::make_unique<prometheus::Exposer>(options, &Callbacks());
      for (const auto& collectable : Metrics().Collectables()) exposer->RegisterCollectable(collectable);
      return exposer;
    } catch (const std::exception& error) {
      return Error("listen tcp " + address.value().ToString() + ": " + error.what());
    }
  }();
  Serving().Clear(port);
  return opened;
}

void CloseMetricsExposer(std::unique_ptr<prometheus::Exposer> exposer) {
  if (!exposer) return;
  std::vector<int> ports = exposer->GetListeningPorts();
  for (int port : ports) Serving().Set(port, ServingPorts::State::kClosing);
  exposer.reset();
  for (int port : ports) Serving().Clear(port);
}

MetricsListener::MetricsListener() = default;
MetricsListener::~MetricsListener() { CloseMetricsExposer(std::move(exposer_)); }

void MetricsListener::Apply(const std::string& address) {
  if (address == address_) return;
  if (address.empty()) {
    CloseMetricsExposer(std::move(exposer_));
    address_.clear();
    return;
  }
  Result<std::unique_ptr<prometheus::Exposer>> opened = OpenMetricsExposer(address);
  if (!opened.ok() && exposer_ && SamePort(address, address_)) {
    // The new address may overlap the old one on its port (127.0.0.1:9469
    // after 0.0.0.0:9469): it can be bound only once the old one is closed,
    // and the old one comes back when it still cannot.
    CloseMetricsExposer(std::move(exposer_));
    opened = OpenMetricsExposer(address);
    if (!opened.ok()) {
      Result<std::unique_ptr<prometheus::Exposer>> old = OpenMetricsExposer(address_);
      if (old.ok()) {
        exposer_ = std::move(old.value());
      } else {
        Logf("Metrics listen error: %s", old.error());
        address_.clear();
      }
    }
  }
  if (!opened.ok()) {
    Logf("Metrics listen error: %s", opened.error());
    return;
  }
  // The old server finishes the requests it has before it stops.
  CloseMetricsExposer(std::move(exposer_));
  exposer_ = std::move(opened.value());
  address_ = address;
}

std::vector<int> MetricsListener::Ports() const {
  return exposer_ ? exposer_->GetListeningPorts() : std::vector<int>{};
}
