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
// windows CivetWeb would answer 404. A scrape that comes while its server is
// starting waits for the handler; one that comes while it closes is told to
// come back. The state is its own server's, not its port's: a listener that
// moves to another address on the same port has its old server closing
// while the new one serves, and a scrape of the new one must not wait for,
// or be refused by, the old one.
class ServingServers {
 public:
  // A server not named here yet is starting.
  void Serving(const mg_context* server) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      servers_[server] = State::kServing;
    }
    changed_.notify_all();
  }
  void Closing(const mg_context* server) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      servers_[server] = State::kClosing;
    }
    changed_.notify_all();
  }
  // Once `server` has stopped: a later server may get the same context
  // address, and starts as any other.
  void Closed(const mg_context* server) {
    std::lock_guard<std::mutex> guard(mutex_);
    servers_.erase(server);
  }
  // False when `server` is closing.
  bool WaitUntilServing(const mg_context* server) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait_for(guard, std::chrono::seconds(5), [&] { return servers_.count(server) != 0; });
    auto it = servers_.find(server);
    return it == servers_.end() || it->second == State::kServing;
  }

 private:
  enum class State { kServing, kClosing };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<const mg_context*, State> servers_;
};

ServingServers& Serving() {
  static ServingServers* const servers = std::make_unique<ServingServers>().release();  // outlives every server thread
  return *servers;
}

// A body is never read here: refusing it, and closing rather than draining
// it, frees the worker whatever the client sends.
bool HasBody(const mg_connection* connection, const mg_request_info* request) {
  return request->content_length > 0 || mg_get_header(connection, "Transfer-Encoding") != nullptr;
}

// Runs before CivetWeb looks for a handler: 0 hands the request on (only
// /metrics), anything else is the status this callback already sent.
int FilterRequest(mg_connection* connection) {
  const mg_request_info* request = mg_get_request_info(connection);
  std::string_view path = request->local_uri != nullptr ? request->local_uri : "";
  std::string_view method = request->request_method != nullptr ? request->request_method : "";
  const bool head = method == "HEAD";
  // Every answer closes its connection, as its header says. CivetWeb (1.15)
  // would otherwise drain what is left of a request's body after the
  // answer, its read timeout starting again with every byte, and a client
  // that sends a byte at a time would hold the worker for ever
  // (metrics_listener_hostile_test fails if that comes back).
  mg_disable_connection_keep_alive(connection);
  if (HasBody(connection, request)) return SendError(connection, 413, "Payload Too Large", !head);
  if (method != "GET" && !head) return SendError(connection, 405, "Method Not Allowed", true);
  if (path == kMetricsPath) {
    // The Exposer's handler answers GET only.
    if (head) return SendError(connection, 405, "Method Not Allowed", false);
    if (Serving().WaitUntilServing(mg_get_context(connection))) return 0;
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
// its threads to have done so. Servers are opened one at a time (on the
// main thread), so the threads that start meanwhile are the new server's,
// and the context they name is how its requests will know it.
class SigpipeKeeper {
 public:
  void BeginStart() {
    std::lock_guard<std::mutex> guard(mutex_);
    sigaction(SIGPIPE, nullptr, &kept_);
    threadsStarted_ = 0;
    server_ = nullptr;
  }
  void ThreadStarted(const mg_context* server) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      sigaction(SIGPIPE, &kept_, nullptr);
      ++threadsStarted_;
      server_ = server;
    }
    changed_.notify_all();
  }
  // A server whose threads never start (it failed) is waited for no longer
  // than the timeout. Returns the context the started threads named, null
  // when none started.
  const mg_context* FinishStart(int threads) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait_for(guard, std::chrono::seconds(10), [&] { return threadsStarted_ >= threads; });
    sigaction(SIGPIPE, &kept_, nullptr);
    return server_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  struct sigaction kept_ {};
  int threadsStarted_ = 0;
  const mg_context* server_ = nullptr;
};

SigpipeKeeper& Sigpipe() {
  static NoDestructor<SigpipeKeeper> keeper;  // server threads may outlive any scope
  return keeper.get();
}

void* KeepSigpipe(const mg_context* server, int) {
  Sigpipe().ThreadStarted(server);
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

Result<MetricsServer> OpenMetricsServer(const std::string& text) {
  Result<ListenAddress> address = ParseListenAddress(text);
  if (!address.ok()) return address.error();
  if (address.value().family == AF_INET6 && !mg_check_feature(MG_FEATURES_IPV6)) {
    return Error("listen tcp " + address.value().ToString() + ": " + kNoIpv6);
  }
  if (Status probed = ProbeListen(address.value()); !probed.ok()) return probed.error();
  std::vector<std::string> options = {"listening_ports",    address.value().ToString(),
                                      "num_threads",        kWorkerThreads,
                                      "request_timeout_ms", kRequestTimeoutMs,
                                      "enable_keep_alive",  "no"};
  try {
    ControlSignalsBlocked blocked;
    Sigpipe().BeginStart();
    MetricsServer server;
    server.exposer = std::make_unique<prometheus::Exposer>(options, &Callbacks());
    server.context = Sigpipe().FinishStart(kServerThreads);
    for (const auto& collectable : Metrics().Collectables()) server.exposer->RegisterCollectable(collectable);
    Serving().Serving(server.context);
    return server;
  } catch (const std::exception& error) {
    Sigpipe().FinishStart(0);
    return Error("listen tcp " + address.value().ToString() + ": " + error.what());
  }
}

void CloseMetricsServer(MetricsServer server) {
  if (!server.exposer) return;
  Serving().Closing(server.context);
  server.exposer.reset();
  Serving().Closed(server.context);
}

MetricsListener::MetricsListener() = default;
MetricsListener::~MetricsListener() { CloseMetricsServer(std::move(server_)); }

void MetricsListener::Apply(const std::string& address) {
  if (address == address_) return;
  if (address.empty()) {
    CloseMetricsServer(std::move(server_));
    address_.clear();
    return;
  }
  Result<MetricsServer> opened = OpenMetricsServer(address);
  if (!opened.ok() && server_.exposer && SamePort(address, address_)) {
    // The new address may overlap the old one on its port (127.0.0.1:9469
    // after 0.0.0.0:9469): it can be bound only once the old one is closed,
    // and the old one comes back when it still cannot.
    CloseMetricsServer(std::move(server_));
    opened = OpenMetricsServer(address);
    if (!opened.ok()) {
      Result<MetricsServer> old = OpenMetricsServer(address_);
      if (old.ok()) {
        server_ = std::move(old.value());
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
  CloseMetricsServer(std::move(server_));
  server_ = std::move(opened.value());
  address_ = address;
}

std::vector<int> MetricsListener::Ports() const {
  return server_.exposer ? server_.exposer->GetListeningPorts() : std::vector<int>{};
}
