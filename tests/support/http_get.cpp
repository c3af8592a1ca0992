// HttpGet over one libcurl easy handle per call.
#include "support/http_get.h"

#include <curl/curl.h>

#include <memory>

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the full
// byte count would make it abort the transfer.
size_t Append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

Result<HttpReply> HttpGet(const std::string& url, std::chrono::milliseconds timeout) {
  // A static, so the global setup runs once, at the first call, and later calls see the same
  // result.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) return Error("curl_global_init failed");
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error("curl_easy_init failed");
  HttpReply reply;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // "*" bypasses proxies for every host, whatever the environment says.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  CURLcode code = curl_easy_perform(curl.get());
  // Only transfer failures end here. A 404 is still a successful transfer, and its code goes into
  // reply.status.
  if (code != CURLE_OK) return Error(std::string("GET ") + url + ": " + curl_easy_strerror(code));
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  char* type = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type);
  // The pointer is null when the server sent no Content-Type.
  if (type != nullptr) reply.contentType = type;
  return reply;
}

std::string UrlEncode(const std::string& text) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  // The escaped text is libcurl's allocation and must go back through curl_free; a null result
  // becomes an empty string.
  std::unique_ptr<char, decltype(&curl_free)> encoded(
      curl_easy_escape(curl.get(), text.data(), static_cast<int>(text.size())), curl_free);
  return encoded ? std::string(encoded.get()) : std::string();
}
