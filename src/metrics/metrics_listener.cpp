// The Exposer's lifetime, its CivetWeb options and the request filter that
// answers / and unknown paths before the Exposer's /metrics handler.
#include "metrics/metrics_listener.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/exposer.h>
#include <pthread.h>
#include <signal.h>

#include <cstring>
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

// Runs before CivetWeb looks for a handler: 0 hands the request on (only
// /metrics), anything else is the status this callback already sent.
int FilterRequest(mg_connection* connection) {
  const mg_request_info* request = mg_get_request_info(connection);
  std::string_view path = request->local_uri != nullptr ? request->local_uri : "";
  std::string_view method = request->request_method != nullptr ? request->request_method : "";
  if (path == kMetricsPath) return 0;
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
  try {
    ControlSignalsBlocked blocked;
    auto exposer = std::make_unique<prometheus::Exposer>(options, &Callbacks());
    for (const auto& collectable : Metrics().Collectables()) exposer->RegisterCollectable(collectable);
    return exposer;
  } catch (const std::exception& error) {
    return Error("listen tcp " + address.value().ToString() + ": " + error.what());
  }
}

MetricsListener::MetricsListener() = default;
MetricsListener::~MetricsListener() = default;

void MetricsListener::Apply(const std::string& address) {
  if (address == address_) return;
  if (address.empty()) {
    exposer_.reset();
    address_.clear();
    return;
  }
  Result<std::unique_ptr<prometheus::Exposer>> opened = OpenMetricsExposer(address);
  if (!opened.ok() && exposer_ && SamePort(address, address_)) {
    // The new address may overlap the old one on its port (127.0.0.1:9469
    // after 0.0.0.0:9469): it can be bound only once the old one is closed,
    // and the old one comes back when it still cannot.
    exposer_.reset();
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
  // The old server stops (and finishes its requests) before the new one is
  // counted as the listener.
  exposer_ = std::move(opened.value());
  address_ = address;
}

std::vector<int> MetricsListener::Ports() const {
  return exposer_ ? exposer_->GetListeningPorts() : std::vector<int>{};
}
