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
#include "base/no_destructor.h"
#include "metrics/daemon_metrics.h"
#include "metrics/listen_address.h"

namespace {

// Debian's CivetWeb is built without IPv6 support.
constexpr const char* kNoIpv6 = "this system's CivetWeb library has no IPv6 support";
constexpr std::string_view kMetricsPath = "/metrics";
constexpr std::string_view kIndexPage =
    "<html><head><title>hopvane</title></head><body><a href=\"/metrics\">Metrics</a></body></html>\n";

// Enough workers that a client which connects and sends nothing cannot
// starve Prometheus; the request timeout frees its worker again.
constexpr const char* kWorkerThreads = "4";
constexpr int kServerThreads = 4 + 1;  // the workers and CivetWeb's master thread
constexpr const char* kRequestTimeoutMs = "5000";

// Answers are written here rather than with mg_send_http_error, whose Date
// header comes from gmtime(), a shared buffer that concurrent workers race on.
void SendAnswer(mg_connection* connection, int status, std::string_view reason, std::string_view type,
                std::string_view body, bool withBody) {
  mg_printf(connection, "HTTP/1.1 %d %.*s\r\nContent-Type: %.*s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
            status, static_cast<int>(reason.size()), reason.data(), static_cast<int>(type.size()), type.data(),
            body.size());
  if (withBody) mg_write(connection, body.data(), body.size());
}

int SendError(mg_connection* connection, int status, std::string_view reason, bool withBody) {
  SendAnswer(connection, status, reason, "text/plain; charset=utf-8", std::string(reason) + "\n", withBody);
  return status;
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
  const bool head = method == "HEAD";
  if (method != "GET" && !head) return SendError(connection, 405, "Method Not Allowed", true);
  if (path == kMetricsPath) {
    // The Exposer's handler answers GET only.
    if (head) return SendError(connection, 405, "Method Not Allowed", false);
    if (Serving().WaitUntilServing(request->server_port)) return 0;
    return SendError(connection, 503, "Service Unavailable", true);
  }
  if (path == "/") {
    SendAnswer(connection, 200, "OK", "text/html; charset=utf-8", kIndexPage, !head);
    return 200;
  }
  return SendError(connection, 404, "Not Found", !head);
}

// CivetWeb logs nothing of its own into the daemon's diagnostic log.
int SilenceLog(const mg_connection*, const char*) { return 1; }

// CivetWeb sets SIGPIPE to be ignored, process-wide, when a server starts
// and again in each of its threads as that thread begins, which may be after
// the server's start has returned. Its own sends do not need that (they pass
// MSG_NOSIGNAL), and every signal but SIGINT and SIGHUP keeps its disposition
// here: each thread puts it back once it is running (CivetWeb calls
// init_thread after its own change), and opening a server waits for all of
// its threads to have done so.
class SigpipeKeeper {
 public:
  void BeginStart() {
    std::lock_guard<std::mutex> guard(mutex_);
    sigaction(SIGPIPE, nullptr, &kept_);
    threadsStarted_ = 0;
  }
  void ThreadStarted() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      sigaction(SIGPIPE, &kept_, nullptr);
      ++threadsStarted_;
    }
    changed_.notify_all();
  }
  // A server whose threads never start (it failed) is waited for no longer
  // than the timeout.
  void FinishStart(int threads) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait_for(guard, std::chrono::seconds(10), [&] { return threadsStarted_ >= threads; });
    sigaction(SIGPIPE, &kept_, nullptr);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  struct sigaction kept_ {};
  int threadsStarted_ = 0;
};

SigpipeKeeper& Sigpipe() {
  static NoDestructor<SigpipeKeeper> keeper;  // server threads may outlive any scope
  return keeper.get();
}

void* KeepSigpipe(const mg_context*, int) {
  Sigpipe().ThreadStarted();
  return nullptr;
}

const CivetCallbacks& Callbacks() {
  static const CivetCallbacks callbacks = [] {
    CivetCallbacks value;
    value.begin_request = FilterRequest;
    value.log_message = SilenceLog;
    value.init_thread = KeepSigpipe;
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
  if (address.value().family == AF_INET6 && !mg_check_feature(MG_FEATURES_IPV6)) {
    return Error("listen tcp " + address.value().ToString() + ": " + kNoIpv6);
  }
  if (Status probed = ProbeListen(address.value()); !probed.ok()) return probed.error();
  std::vector<std::string> options = {"listening_ports", address.value().ToString(), "num_threads",
                                      kWorkerThreads,    "request_timeout_ms",       kRequestTimeoutMs};
  const int port = address.value().port;
  Serving().Set(port, ServingPorts::State::kStarting);
  Result<std::unique_ptr<prometheus::Exposer>> opened = [&]() -> Result<std::unique_ptr<prometheus::Exposer>> {
    try {
      ControlSignalsBlocked blocked;
      Sigpipe().BeginStart();
      auto exposer = std::make_unique<prometheus::Exposer>(options, &Callbacks());
      Sigpipe().FinishStart(kServerThreads);
      for (const auto& collectable : Metrics().Collectables()) exposer->RegisterCollectable(collectable);
      return exposer;
    } catch (const std::exception& error) {
      Sigpipe().FinishStart(0);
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
