// The target API client's request and its envelope checks, and the store's
// factory for it.
#include "config/api_service.h"

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "base/log_escape.h"
#include "config/api_json.h"

namespace {

constexpr const char* kEndpointPath = "api/v1/probe/mtr/";
constexpr int64_t kSuccess = 200;

// Pairs sorted by key (std::map order), joined by "&".
std::string EncodeQuery(const std::map<std::string, std::string>& query) {
  std::string encoded;
  for (const auto& [key, value] : query) {
    if (!encoded.empty()) encoded += '&';
    encoded += FormEscape(key) + "=" + FormEscape(value);
  }
  return encoded;
}

// A CR or LF in the key would end the Authorization header early and start
// a header of the key's choosing; a NUL would cut the key short. The error
// names the byte, never the key.
Status CheckKeyFitsHeader(std::string_view apiKey) {
  for (char c : apiKey) {
    const char* name = c == '\r' ? "a carriage return" : c == '\n' ? "a line feed" : c == '\0' ? "a NUL byte" : nullptr;
    if (name != nullptr) {
      return Error(std::string("api_key holds ") + name + "; CR, LF and NUL cannot go into the Authorization header");
    }
  }
  return Status::Ok();
}

}  // namespace

APIService::APIService(std::string addr, std::string apiKey, std::string nodeName)
    : addr(std::move(addr)), apiKey(std::move(apiKey)), nodeName(std::move(nodeName)) {}

std::shared_ptr<APIService> NewAPIService(std::string addr, std::string apiKey, std::string nodeName) {
  return std::make_shared<APIService>(std::move(addr), std::move(apiKey), std::move(nodeName));
}

std::shared_ptr<APIService> Config::NewAPIService() {
  std::string addr;
  std::string key;
  std::string node;
  {
    std::shared_lock<RwLock> guard(lock);
    addr = APICfg.ServerAddr;
    key = APICfg.APIKey;
    node = NodeName;
  }
  return ::NewAPIService(std::move(addr), std::move(key), std::move(node));
}

std::string APIService::getUrl() const {
  std::string base = addr;
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + kEndpointPath;
}

Result<std::vector<MtrTarget>> APIService::GetTargets() const {
  try {
    Result<std::unique_ptr<HttpResponse>> response = doGet(getUrl(), {{"node_name", nodeName}});
    if (!response.ok()) return response.error();
    return processResponse(std::move(response.value()));
  } catch (const std::exception& error) {  // allocation failures; nothing else throws here
    return Error(std::string("get targets: ") + error.what());
  }
}

Result<std::unique_ptr<HttpResponse>> APIService::doGet(const std::string& url,
                                                        const std::map<std::string, std::string>& query) const {
  Status keyFits = CheckKeyFitsHeader(apiKey);
  if (!keyFits.ok()) return keyFits.error();
  return HttpGet(url + "?" + EncodeQuery(query), {{"Authorization", "Bearer " + apiKey}});
}

Result<std::vector<MtrTarget>> APIService::processResponse(std::unique_ptr<HttpResponse> response) const {
  // `response` owns the connection; every return below closes it.
  if (response->status() != 200) {
    return Error("response status code: " + std::to_string(response->status()));
  }
  Result<std::string> body = response->ReadBody();
  if (!body.ok()) return body.error();
  Result<APIResponse> decoded = DecodeAPIResponse(body.value());
  if (!decoded.ok()) return decoded.error();
  const APIResponse& answer = decoded.value();
  if (answer.Code != kSuccess) {
    return Error("response code: " + std::to_string(answer.Code) + ", message: " + EscapeForLog(answer.Message));
  }
  std::vector<MtrTarget> targets;
  targets.reserve(answer.Data.Targets.size());
  for (const APITarget& target : answer.Data.Targets) {
    targets.push_back(
        MtrTarget{target.Src, target.Dst, target.TargetNode, target.Operator, target.Protocol, target.Port});
  }
  return targets;
}
