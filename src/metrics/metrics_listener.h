// The metrics listener: serves GET /metrics (the text exposition format of
// Metrics()), a one-line page at / that links to it, and 404 for anything
// else, through prometheus-cpp's Exposer on its CivetWeb server.
//
// A request with a body (Content-Length above 0, or any Transfer-Encoding)
// is refused with 413 and its connection closed at once: nothing here takes
// a body, and reading one a byte at a time would hold a worker for as long
// as the client keeps sending. Every answer closes its connection.
//
// Apply follows the `metrics: listen:` setting: an unchanged address does
// nothing; an empty one closes the listener; a new one is bound first and
// replaces the old listener only once bound, so on failure the old one
// stays. Failures are logged as "Metrics listen error: %s" and are never
// fatal. Start-up and the reload sequence call Apply on the main thread
// only; scrapes run on the web server's own threads, which start with
// SIGINT and SIGHUP blocked.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

struct mg_context;
namespace prometheus {
class Exposer;
}

// One bound web server: its Exposer, and the CivetWeb context its requests
// carry, by which they learn whether their own server is starting, serving
// or closing.
struct MetricsServer {
  std::unique_ptr<prometheus::Exposer> exposer;
  const mg_context* context = nullptr;
};

class MetricsListener {
 public:
  MetricsListener();
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  void Apply(const std::string& address);

  // The address served now; empty when none.
  const std::string& address() const { return address_; }
  // The bound ports (one while listening), for tests.
  std::vector<int> Ports() const;

 private:
  std::string address_;
  MetricsServer server_;
};

// Binds a new server at `address` serving `Metrics()`; the error says why
// not ("address "x": missing port", "listen tcp ...: bind: address already
// in use", "listen tcp [::1]:9469: this system's CivetWeb library has no
// IPv6 support" where CivetWeb was built without it, as Debian's is).
Result<MetricsServer> OpenMetricsServer(const std::string& address);
// Stops `server` (its requests in progress finish; new scrapes of it get
// 503, while another server on the same port serves on).
void CloseMetricsServer(MetricsServer server);
