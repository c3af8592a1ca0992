// A plain HTTP GET from a test, over libcurl, without proxies: scraping the
// daemon's metrics and asking Prometheus's HTTP API. Run it on a thread
// that entered a namespace (TestNet::InNamespace) to reach a server there.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

struct HttpReply {
  long status = 0;
  std::string body;
  std::string contentType;
};

// Fails only when no HTTP answer came (refused, timed out, cut off).
Result<HttpReply> HttpGet(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// `text` encoded for a URL query value.
std::string UrlEncode(const std::string& text);
