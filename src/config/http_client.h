// The process-wide HTTP(S) client, over libcurl. Shared by the whole process
// and safe to use from any thread; every request gets fresh handles.
//
// What it promises:
//  - only http and https URLs; a URL without a scheme or with another one
//    fails before anything is sent;
//  - connecting is bounded by 30 s, a TLS handshake by 10 s, and the whole
//    request, body included, by 60 s;
//  - server certificates are checked against the system trust store,
//    host name included;
//  - proxies come from http_proxy/HTTP_PROXY (http URLs), https_proxy/
//    HTTPS_PROXY (https URLs) and no_proxy/NO_PROXY, the lower-case name
//    first; no other environment variable is read;
//  - redirects are followed, at most 10 in a row; credential headers
//    (Authorization, Cookie) go along only while every hop stays on the
//    first request's host or a subdomain of it; a redirect from https to
//    http is refused before anything is sent to it
//    (`Get "<http url>": redirect from https to http refused`);
//  - a header whose name or value holds CR, LF or NUL is refused before
//    anything is sent; the error quotes its name only;
//  - errors name the method and the URL, with any URL password masked:
//    `Get "<url>": <reason>`; server texts quoted in the reason (a Location
//    value, libcurl's detail) have their control bytes escaped
//    (EscapeForLog), since errors end up in the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

constexpr size_t kMaxResponseBodyBytes = 16 * 1024 * 1024;
constexpr int kMaxRedirects = 10;

struct HttpHeader {
  std::string name;
  std::string value;
};

class HttpTransfer;

// A final answer whose status line and headers have arrived. Its body is
// read only on request; dropping the response closes the connection.
class HttpResponse {
 public:
  explicit HttpResponse(std::unique_ptr<HttpTransfer> transfer);
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  long status() const;
  // The whole body. Fails when it is longer than kMaxResponseBodyBytes
  // ("response body exceeds 16777216 bytes"), when the request's time runs
  // out or the connection breaks.
  Result<std::string> ReadBody();

 private:
  std::unique_ptr<HttpTransfer> transfer_;
};

// Sends a GET with the given extra headers and follows redirects.
Result<std::unique_ptr<HttpResponse>> HttpGet(const std::string& url, const std::vector<HttpHeader>& headers);

// The limits and trust anchors every request uses.
struct HttpClientSettings {
  std::chrono::milliseconds connectTimeout{30'000};
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  std::chrono::milliseconds requestTimeout{60'000};
  // Empty: the system trust store.
  std::string caFile;
};

// Tests shorten the bounds and trust a test CA; the daemon never calls this.
void SetHttpClientSettingsForTesting(const HttpClientSettings& settings);

// Form encoding of one query key or value: letters, digits and -_.~ stay,
// a space becomes "+", every other byte "%XX".
std::string FormEscape(std::string_view text);

// The URL with any password in its user part replaced by "***".
std::string RedactUrlPassword(std::string_view url);
