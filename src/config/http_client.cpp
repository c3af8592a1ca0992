// libcurl behind the contract of http_client.h. Each hop runs on a multi
// handle of its own so that the caller can stop once the headers are in
// (a redirect, a status nobody wants the body of) and so that the TLS
// handshake gets a bound of its own, which libcurl folds into its connect
// timeout. Redirects are followed here, not by libcurl, because libcurl
// would drop a custom Authorization header on the way to a subdomain.
#include "config/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/log_escape.h"
#include "base/no_destructor.h"

// The curl handles a transfer owns and the URL it goes to: HttpTransfer,
// declared in the header, holds them, so they are named outside this file.
namespace http_client_parts {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using UniqueEasy = std::unique_ptr<CURL, EasyDeleter>;
using UniqueMulti = std::unique_ptr<CURLM, MultiDeleter>;
using UniqueSlist = std::unique_ptr<curl_slist, SlistDeleter>;
using UniqueUrl = std::unique_ptr<CURLU, UrlDeleter>;
using UniqueCurlText = std::unique_ptr<char, CurlTextDeleter>;

struct RequestUrl {
  std::string text;        // as given, for error texts
  std::string normalized;  // as libcurl will send it
  std::string scheme;      // lower case
  std::string host;        // lower case; IPv6 literals keep their brackets
};

}  // namespace http_client_parts

namespace {

using http_client_parts::RequestUrl;
using http_client_parts::UniqueCurlText;
using http_client_parts::UniqueEasy;
using http_client_parts::UniqueMulti;
using http_client_parts::UniqueSlist;
using http_client_parts::UniqueUrl;

using Clock = std::chrono::steady_clock;

// ASCII classes, whatever the process locale.
bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(unsigned char c) { return IsAlpha(c) || IsDigit(c); }

// The first request is made during start-up, while the main thread waits
// for it and before any other thread touches libcurl, so this runs
// single-threaded.
void EnsureCurlGlobalInit() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;  // a failure shows up as handles that cannot be made
}

// Both are never destroyed: the syncer's detached thread reads the settings
// for every request and may still do so while the process exits.
std::mutex& SettingsMutex() {
  static NoDestructor<std::mutex> mutex;
  return mutex.get();
}

HttpClientSettings& SettingsSlot() {
  static NoDestructor<HttpClientSettings> settings;
  return settings.get();
}

HttpClientSettings CurrentSettings() {
  std::lock_guard<std::mutex> guard(SettingsMutex());
  return SettingsSlot();
}

std::string Lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

std::string Seconds(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
  return std::to_string(bound.count()) + " ms";
}

Error RequestError(std::string_view url, std::string_view reason) {
  return Error("Get \"" + RedactUrlPassword(url) + "\": " + std::string(reason));
}

// --- URLs -----------------------------------------------------------------

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
std::optional<std::string> SchemeOf(std::string_view url) {
  if (url.empty() || !IsAlpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
  for (size_t i = 1; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == ':') return Lower(url.substr(0, i));
    if (!IsAlnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> UrlPart(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return std::nullopt;
  UniqueCurlText owned(raw);
  return std::string(raw);
}

Result<RequestUrl> ParseRequestUrl(const std::string& text) {
  std::optional<std::string> scheme = SchemeOf(text);
  if (!scheme) {
    // A relative reference whose first segment holds a colon ("10.0.0.1:80/x")
    // is no URL at all; any other relative reference lacks only the scheme.
    std::string_view firstSegment = std::string_view(text).substr(0, text.find_first_of("/?#"));
    if (firstSegment.find(':') != std::string_view::npos) {
      return Error("parse \"" + RedactUrlPassword(text) + "\": first path segment in URL cannot contain colon");
    }
    return RequestError(text, "unsupported protocol scheme \"\"");
  }
  if (*scheme != "http" && *scheme != "https") {
    return RequestError(text, "unsupported protocol scheme \"" + *scheme + "\"");
  }
  UniqueUrl parsed(curl_url());
  if (!parsed) return RequestError(text, "out of memory");
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) {
    return Error("parse \"" + RedactUrlPassword(text) + "\": " + curl_url_strerror(rc));
  }
  std::optional<std::string> normalized = UrlPart(parsed.get(), CURLUPART_URL);
  std::optional<std::string> host = UrlPart(parsed.get(), CURLUPART_HOST);
  if (!normalized || !host || host->empty()) return RequestError(text, "no host in request URL");
  return RequestUrl{text, *normalized, *scheme, Lower(*host)};
}

// The absolute form of a Location value, relative to the URL that sent it.
Result<std::string> ResolveLocation(const RequestUrl& from, const std::string& location) {
  UniqueUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, from.normalized.c_str(), 0) != CURLUE_OK) {
    return RequestError(from.text, "out of memory");
  }
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::optional<std::string> resolved;
  if (rc == CURLUE_OK) resolved = UrlPart(url.get(), CURLUPART_URL);
  if (!resolved) {
    // The Location value is the server's text and goes into the log.
    return RequestError(from.text, "failed to parse Location header \"" + EscapeForLog(RedactUrlPassword(location)) +
                                       "\": " + curl_url_strerror(rc));
  }
  return *resolved;
}

bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  // IPv6 literals and zones only ever match themselves.
  if (sub.find_first_of(":%") != std::string_view::npos) return false;
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

bool IsCredentialHeader(std::string_view name) {
  return EqualsIgnoringCase(name, "Authorization") || EqualsIgnoringCase(name, "Www-Authenticate") ||
         EqualsIgnoringCase(name, "Cookie") || EqualsIgnoringCase(name, "Cookie2");
}

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// First non-empty of the two variables; the lower-case name wins.
std::string ProxyVariable(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

}  // namespace

// --- one hop ----------------------------------------------------------------

class HttpTransfer {
 public:
  HttpTransfer(RequestUrl url, HttpClientSettings settings) : url_(std::move(url)), settings_(std::move(settings)) {}
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;
  ~HttpTransfer() {
    if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
  }

  Status Begin(const std::vector<HttpHeader>& headers);
  // Runs the transfer until the final status line and headers are in.
  Status AwaitHeaders();
  Result<std::string> AwaitBody();

  long status() const { return status_; }
  const std::optional<std::string>& location() const { return location_; }

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  void TakeHeaderLine(std::string_view line);

  Status SetOptions(const std::vector<HttpHeader>& headers);
  Status Pump(bool wholeBody);
  bool HandshakeOverdue();
  Status Outcome() const;

  const RequestUrl url_;
  const HttpClientSettings settings_;
  UniqueMulti multi_;
  UniqueSlist headerList_;
  UniqueEasy easy_;  // declared last: cleaned up before the list and the multi handle
  bool added_ = false;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  Clock::time_point started_;
  std::optional<Clock::time_point> tcpConnectedAt_;

  long status_ = 0;
  bool headersDone_ = false;
  std::optional<std::string> location_;
  std::string body_;
  bool bodyTooLarge_ = false;

  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  Clock::duration elapsedAtFinish_{};
};

Status HttpTransfer::Begin(const std::vector<HttpHeader>& headers) {
  multi_.reset(curl_multi_init());
  easy_.reset(curl_easy_init());
  if (!multi_ || !easy_) return RequestError(url_.text, "cannot create a transfer");
  Status options = SetOptions(headers);
  if (!options.ok()) return options;
  started_ = Clock::now();
  CURLMcode rc = curl_multi_add_handle(multi_.get(), easy_.get());
  if (rc != CURLM_OK) return RequestError(url_.text, curl_multi_strerror(rc));
  added_ = true;
  return Status::Ok();
}

Status HttpTransfer::SetOptions(const std::vector<HttpHeader>& headers) {
  for (const HttpHeader& header : headers) {
    // libcurl sends a header line as given: a line break in it would add
    // lines of its own to the request, a NUL would cut it short. The value
    // may be a credential, so only the name is quoted.
    if ((header.name + header.value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return RequestError(url_.text, "header \"" + header.name + "\" holds a CR, LF or NUL byte");
    }
    std::string line = header.name + (header.value.empty() ? ";" : ": " + header.value);
    curl_slist* extended = curl_slist_append(headerList_.get(), line.c_str());
    if (extended == nullptr) return RequestError(url_.text, "out of memory");
    headerList_.release();
    headerList_.reset(extended);
  }
  const std::string proxy =
      url_.scheme == "https" ? ProxyVariable("https_proxy", "HTTPS_PROXY") : ProxyVariable("http_proxy", "HTTP_PROXY");
  const std::string noProxy = ProxyVariable("no_proxy", "NO_PROXY");

  CURL* easy = easy_.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, url_.normalized.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);  // other threads run; no SIGALRM-based DNS timeouts
  set(CURLOPT_VERBOSE, 0L);   // verbose output would print the Authorization header
  set(CURLOPT_ERRORBUFFER, errorBuffer_);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connectTimeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.requestTimeout.count()));
  set(CURLOPT_HEADERFUNCTION, &HttpTransfer::OnHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &HttpTransfer::OnBody);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_HTTPHEADER, headerList_.get());
  // Our headers go to the server only, never into a proxy's CONNECT.
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Always set, so libcurl never consults the environment on its own.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, noProxy.c_str());
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.caFile.empty()) {
    set(CURLOPT_CAINFO, settings_.caFile.c_str());
    set(CURLOPT_PROXY_CAINFO, settings_.caFile.c_str());
  }
  if (rc != CURLE_OK) return RequestError(url_.text, curl_easy_strerror(rc));
  return Status::Ok();
}

// The callbacks run inside libcurl's C frames: nothing may be thrown through
// them, so a failed allocation ends the transfer instead.
size_t HttpTransfer::OnHeader(char* data, size_t size, size_t count, void* self) {
  try {
    static_cast<HttpTransfer*>(self)->TakeHeaderLine(std::string_view(data, size * count));
    return size * count;
  } catch (...) {
    return 0;
  }
}

void HttpTransfer::TakeHeaderLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (headersDone_) return;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer may come before the final one.
    size_t space = line.find(' ');
    status_ = 0;
    for (size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && IsDigit(static_cast<unsigned char>(line[i])); ++i) {
      status_ = status_ * 10 + (line[i] - '0');
    }
    location_.reset();
    return;
  }
  if (line.empty()) {
    if (status_ >= 200) headersDone_ = true;
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || location_) return;
  if (EqualsIgnoringCase(line.substr(0, colon), "Location")) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    location_ = std::string(value);
  }
}

size_t HttpTransfer::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<HttpTransfer*>(self);
  size_t length = size * count;
  if (transfer->body_.size() + length > kMaxResponseBodyBytes) {
    transfer->bodyTooLarge_ = true;
    return 0;  // makes libcurl end the transfer with a write error
  }
  try {
    transfer->body_.append(data, length);
  } catch (...) {
    return 0;
  }
  return length;
}

bool HttpTransfer::HandshakeOverdue() {
  if (url_.scheme != "https" || headersDone_) return false;
  curl_off_t secureUs = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_APPCONNECT_TIME_T, &secureUs);
  if (secureUs > 0) return false;
  if (!tcpConnectedAt_) {
    // libcurl fills in the peer address once a TCP connection has won; its
    // connect time only appears after the handshake, too late to use here.
    char* peer = nullptr;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_PRIMARY_IP, &peer) != CURLE_OK || peer == nullptr || *peer == '\0') {
      return false;
    }
    tcpConnectedAt_ = Clock::now();
  }
  return Clock::now() - *tcpConnectedAt_ >= settings_.tlsHandshakeTimeout;
}

Status HttpTransfer::Pump(bool wholeBody) {
  // Short waits keep the handshake bound close; curl wakes us early on I/O.
  constexpr int kPollMs = 100;
  while (!finished_) {
    int running = 0;
    CURLMcode rc = curl_multi_perform(multi_.get(), &running);
    if (rc != CURLM_OK) return RequestError(url_.text, curl_multi_strerror(rc));
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = message->data.result;
        elapsedAtFinish_ = Clock::now() - started_;
      }
    }
    if (finished_ || (!wholeBody && headersDone_)) break;
    if (HandshakeOverdue()) {
      return RequestError(url_.text, "TLS handshake timed out after " + Seconds(settings_.tlsHandshakeTimeout));
    }
    rc = curl_multi_poll(multi_.get(), nullptr, 0, kPollMs, nullptr);
    if (rc != CURLM_OK) return RequestError(url_.text, curl_multi_strerror(rc));
  }
  return Status::Ok();
}

Status HttpTransfer::Outcome() const {
  if (result_ == CURLE_OK) return Status::Ok();
  if (bodyTooLarge_) return Error("response body exceeds " + std::to_string(kMaxResponseBodyBytes) + " bytes");
  // libcurl rounds its elapsed milliseconds up, so it may call time a hair
  // before our clock does; the connect bound is far enough away to tell apart.
  constexpr std::chrono::milliseconds kClockSlack{50};
  if (result_ == CURLE_OPERATION_TIMEDOUT && elapsedAtFinish_ + kClockSlack >= settings_.requestTimeout) {
    return RequestError(url_.text, "request timed out after " + Seconds(settings_.requestTimeout));
  }
  std::string reason = curl_easy_strerror(result_);
  std::string detail = errorBuffer_;
  while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back()))) detail.pop_back();
  // libcurl's detail may quote what the server sent.
  if (!detail.empty() && detail != reason) reason += ": " + EscapeForLog(detail);
  return RequestError(url_.text, reason);
}

Status HttpTransfer::AwaitHeaders() {
  Status pumped = Pump(/*wholeBody=*/false);
  if (!pumped.ok()) return pumped;
  if (headersDone_) return Status::Ok();  // a later failure belongs to the body
  Status outcome = Outcome();
  if (!outcome.ok()) return outcome;
  return RequestError(url_.text, "no response");
}

Result<std::string> HttpTransfer::AwaitBody() {
  Status pumped = Pump(/*wholeBody=*/true);
  if (!pumped.ok()) return pumped.error();
  Status outcome = Outcome();
  if (!outcome.ok()) return outcome.error();
  return std::move(body_);
}

// --- the public face ---------------------------------------------------------

HttpResponse::HttpResponse(std::unique_ptr<HttpTransfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::~HttpResponse() = default;
long HttpResponse::status() const { return transfer_->status(); }
Result<std::string> HttpResponse::ReadBody() { return transfer_->AwaitBody(); }

Result<std::unique_ptr<HttpResponse>> HttpGet(const std::string& url, const std::vector<HttpHeader>& headers) {
  EnsureCurlGlobalInit();
  const HttpClientSettings settings = CurrentSettings();
  Result<RequestUrl> first = ParseRequestUrl(url);
  if (!first.ok()) return first.error();
  RequestUrl hop = first.value();
  const std::string originHost = hop.host;

  std::vector<HttpHeader> withoutCredentials;
  for (const HttpHeader& header : headers) {
    if (!IsCredentialHeader(header.name)) withoutCredentials.push_back(header);
  }
  // Once a hop leaves the origin's domain the credentials stay behind, even
  // if a later hop comes back.
  bool credentialsAllowed = true;

  for (int redirects = 0;; ++redirects) {
    auto transfer = std::make_unique<HttpTransfer>(hop, settings);
    Status begun = transfer->Begin(credentialsAllowed ? headers : withoutCredentials);
    if (!begun.ok()) return begun.error();
    Status answered = transfer->AwaitHeaders();
    if (!answered.ok()) return answered.error();
    const std::optional<std::string>& location = transfer->location();
    if (!IsFollowedRedirect(transfer->status()) || !location || location->empty()) {
      return std::make_unique<HttpResponse>(std::move(transfer));
    }
    Result<std::string> next = ResolveLocation(hop, *location);
    if (!next.ok()) return next.error();
    if (redirects == kMaxRedirects) {
      return RequestError(next.value(), "stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    transfer.reset();  // close this hop before the next one opens
    Result<RequestUrl> parsed = ParseRequestUrl(next.value());
    if (!parsed.ok()) return parsed.error();
    // The bearer token would cross the network in clear text, and a chain
    // that began on TLS has no business dropping it part-way.
    if (hop.scheme == "https" && parsed.value().scheme == "http") {
      return RequestError(next.value(), "redirect from https to http refused");
    }
    hop = parsed.value();
    credentialsAllowed = credentialsAllowed && IsDomainOrSubdomain(hop.host, originHost);
  }
}

void SetHttpClientSettingsForTesting(const HttpClientSettings& settings) {
  std::lock_guard<std::mutex> guard(SettingsMutex());
  SettingsSlot() = settings;
}

std::string FormEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (unsigned char c : text) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      escaped += static_cast<char>(c);
    } else if (c == ' ') {
      escaped += '+';
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 0x0F];
    }
  }
  return escaped;
}

std::string RedactUrlPassword(std::string_view url) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  size_t authorityStart = schemeEnd + 3;
  size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string redacted(url.substr(0, authorityStart + colon + 1));
  redacted += "***";
  redacted += url.substr(authorityStart + at);
  return redacted;
}
