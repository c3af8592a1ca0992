// The target API client: asks the central service for this node's targets.
// A client is immutable; new settings mean a new client (the syncer swaps
// them). The key travels only in the Authorization header and never shows
// up in a URL, an error text or the log.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/http_client.h"

class APIService {
 public:
  APIService(std::string addr, std::string apiKey, std::string nodeName);

  // GET <addr>/api/v1/probe/mtr/?node_name=<node>, then the envelope checks:
  // status 200 ("response status code: %d"), a decodable answer, and code
  // 200 ("response code: %d, message: %s", the message's control bytes
  // escaped as EscapeForLog does, since it goes into the log). Missing or
  // null targets give an empty list. A key holding CR, LF or NUL fails before anything is sent
  // ("api_key holds a line feed; CR, LF and NUL cannot go into the
  // Authorization header").
  Result<std::vector<MtrTarget>> GetTargets() const;

  const std::string& Addr() const { return addr; }
  const std::string& APIKey() const { return apiKey; }
  const std::string& NodeName() const { return nodeName; }

 private:
  std::string getUrl() const;
  Result<std::unique_ptr<HttpResponse>> doGet(const std::string& url,
                                              const std::map<std::string, std::string>& query) const;
  Result<std::vector<MtrTarget>> processResponse(std::unique_ptr<HttpResponse> response) const;

  const std::string addr;
  const std::string apiKey;
  const std::string nodeName;
};

std::shared_ptr<APIService> NewAPIService(std::string addr, std::string apiKey, std::string nodeName);
