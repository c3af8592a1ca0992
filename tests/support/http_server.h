// A real HTTP or HTTPS server on loopback for client tests: api_server.py
// run with the machine's Python 3. The test scripts answers per path and
// reads back every request as it arrived (request line, raw headers).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

struct ScriptedAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Pads the body with spaces up to this many bytes (large bodies without
  // passing them through a file).
  size_t padTo = 0;
  // Reads the request and never answers.
  bool hang = false;
  // Closes the connection after this many bytes of the announced body
  // (0: sends it whole).
  size_t cutAfter = 0;
};

struct RecordedRequest {
  std::string requestLine;  // "GET /path?query HTTP/1.1"
  std::string target;       // "/path?query"
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (any case), if any.
  std::optional<std::string> Header(std::string_view name) const;
};

class TestHttpServer {
 public:
  struct TlsFiles {
    std::string certFile;
    std::string keyFile;
  };

  static Result<std::unique_ptr<TestHttpServer>> Start(std::optional<TlsFiles> tls = std::nullopt);
  ~TestHttpServer();

  int port() const { return port_; }
  // "http://<host>:<port>" (https with TLS).
  std::string Url(std::string_view host = "127.0.0.1") const;

  void Answer(const std::string& path, const ScriptedAnswer& answer);
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  TestHttpServer(std::unique_ptr<TempDir> dir, bool tls) : temp_(std::move(dir)), dir_(temp_->path()), tls_(tls) {}

 private:
  std::unique_ptr<TempDir> temp_;
  std::string dir_;
  bool tls_;
  int port_ = 0;
  std::unique_ptr<Subprocess> process_;
  std::vector<std::pair<std::string, ScriptedAnswer>> answers_;
};
