// The metrics listener: serves GET /metrics (the text exposition format of
// Metrics()), a one-line page at / that links to it, and 404 for anything
// else, through prometheus-cpp's Exposer on its CivetWeb server.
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

namespace prometheus {
class Exposer;
}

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
  std::unique_ptr<prometheus::Exposer> exposer_;
};

// Binds a new Exposer at `address` serving `Metrics()`; the error says why
// not ("address "x": missing port", "listen tcp ...: bind: address already
// in use", "listen tcp [::1]:9469: this system's CivetWeb library has no
// IPv6 support" where CivetWeb was built without it, as Debian's is).
Result<std::unique_ptr<prometheus::Exposer>> OpenMetricsExposer(const std::string& address);
// Stops `exposer` (its requests in progress finish; new scrapes get 503).
void CloseMetricsExposer(std::unique_ptr<prometheus::Exposer> exposer);
