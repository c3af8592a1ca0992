// Starting api_server.py and talking to it through its control files.
#include "support/http_server.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Only an executable file at the fixed path counts; otherwise the bare name leaves the choice to
// the PATH search.
std::string PythonProgram() {
  // The machine's own interpreter; a user's PATH may hold another one.
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Comparing the sizes first keeps b[i] within range. The casts matter because std::tolower is
// undefined for negative values, which a plain char holding a non-ASCII byte can be.
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  // Goes through the headers in stored order, so of two with the same name the earlier one is
  // returned.
  for (const auto& [key, value] : headers) {
    if (SameNameIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

Result<std::unique_ptr<TestHttpServer>> TestHttpServer::Start(std::optional<TlsFiles> tls) {
  Result<std::unique_ptr<TempDir>> dir = TempDir::Make("api-server");
  if (!dir.ok()) return dir.error();
  auto server = std::make_unique<TestHttpServer>(std::move(dir.value()), tls.has_value());

  SubprocessOptions options;
  options.argv = {PythonProgram(), std::string(HOPVANE_SOURCE_DIR) + "/tests/support/api_server.py", "--dir",
                  server->dir_};
  if (tls) options.argv.insert(options.argv.end(), {"--cert", tls->certFile, "--key", tls->keyFile});
  Result<std::unique_ptr<Subprocess>> process = Subprocess::Start(options);
  if (!process.ok()) return process.error();
  // Stored before the wait below, so that giving up there destroys the server object, whose
  // destructor ends the process as well.
  server->process_ = std::move(process.value());

  const std::string marker = "listening on ";
  bool listening = server->process_->WaitForStderr(
      [&](const std::string& text) {
        // The marker alone is not enough: stderr arrives in pieces, and "listening on 40" may be
        // the start of "listening on 40213". The newline after it shows that the number is
        // complete.
        size_t at = text.find(marker);
        return at != std::string::npos && text.find('\n', at) != std::string::npos;
      },
      std::chrono::seconds(20));
  const std::string& text = server->process_->StderrSoFar();
  if (!listening) return Error("api_server.py did not start: " + text);
  // atoi stops at the first character that is no digit, so "listening on 40213" and its newline
  // give 40213. The marker is known to be there, as the wait succeeded.
  server->port_ = std::atoi(text.c_str() + text.find(marker) + marker.size());
  return server;
}

TestHttpServer::~TestHttpServer() {
  process_.reset();  // kills the server and its threads before its directory goes
}

std::string TestHttpServer::Url(std::string_view host) const {
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_);
}

// Keeps one entry per path in answers_ and rewrites the whole routes file on each call, so answers
// set earlier for other paths stay in force.
void TestHttpServer::Answer(const std::string& path, const ScriptedAnswer& answer) {
  bool replaced = false;
  for (auto& [known, existing] : answers_) {
    if (known == path) {
      existing = answer;
      replaced = true;
    }
  }
  if (!replaced) answers_.emplace_back(path, answer);

  nlohmann::json routes = nlohmann::json::object();
  for (const auto& [known, scripted] : answers_) {
    nlohmann::json headers = nlohmann::json::array();
    // Each header becomes a two-element array, not an object member, so repeated names and their
    // order survive.
    for (const auto& [name, value] : scripted.headers) headers.push_back({name, value});
    // As hex, so a body that is not UTF-8 gets through the JSON file too.
    std::string bodyHex;
    // Taking each byte as unsigned keeps both indexes within 0 to 15: byte 0xc3 gives digits 12
    // and 3, written "c3".
    for (unsigned char byte : scripted.body) {
      static const char kDigits[] = "0123456789abcdef";
      bodyHex += kDigits[byte >> 4];
      bodyHex += kDigits[byte & 0xf];
    }
    routes[known] = {{"status", scripted.status}, {"headers", headers},    {"body_hex", bodyHex},
                     {"pad_to", scripted.padTo},  {"hang", scripted.hang}, {"cut_after", scripted.cutAfter}};
  }
  // Written aside and renamed, so the server never reads half a file.
  const std::string temporary = dir_ + "/routes.json.tmp";
  {
    // The inner block closes the stream, and so flushes it, before the rename; otherwise a file
    // still lacking its last bytes could be put in place.
    std::ofstream out(temporary, std::ios::trunc);
    out << routes.dump();
  }
  // Both names are in one directory, so this is a replacement within one file system. This
  // overload throws when it fails.
  std::filesystem::rename(temporary, dir_ + "/routes.json");
}

std::vector<RecordedRequest> TestHttpServer::Requests() const {
  std::vector<RecordedRequest> requests;
  // Before a first request is recorded, or after ClearRequests, there may be no file; getline then
  // fails at once and the list is empty.
  std::ifstream in(dir_ + "/requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) continue;  // a line still being written
    RecordedRequest request;
    request.requestLine = record.value("request_line", "");
    request.target = record.value("path", "");
    // A record without "headers" gets a null value here, which iterates as empty.
    for (const auto& pair : record["headers"]) request.headers.emplace_back(pair[0], pair[1]);
    requests.push_back(std::move(request));
  }
  return requests;
}

void TestHttpServer::ClearRequests() {
  std::error_code ignored;
  // A file that does not exist is no error here, so clearing twice is fine.
  std::filesystem::remove(dir_ + "/requests.jsonl", ignored);
}
