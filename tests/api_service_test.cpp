// The target API client against real servers on loopback: the request it
// sends, the envelope checks, redirects and credentials, HTTPS with a test
// CA, a real proxy, and the bounds on time and size.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "config/api_service.h"
#include "config/http_client.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/free_port.h"
#include "support/tinyproxy.h"

void PrintTo(const MtrTarget& t, std::ostream* os) {
  *os << "{" << t.Src << " " << t.Dst << " " << t.TargetNode << " " << t.Operator << "}";
}

namespace {

constexpr const char* kEndpoint = "/api/v1/probe/mtr/";
constexpr const char* kKey = "s3cr3t-t0ken";
constexpr const char* kEmptyList = R"({"code":200,"message":"ok","data":{"targets":[]}})";
constexpr const char* kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};

ScriptedAnswer Json(std::string body, int status = 200) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.headers = {{"Content-Type", "application/json"}};
  answer.body = std::move(body);
  return answer;
}

ScriptedAnswer Redirect(std::string location, int status = 302) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.headers = {{"Location", std::move(location)}};
  return answer;
}

// Every test starts with no proxy in the environment and the client's
// default bounds, and gets a plain HTTP server.
class ApiServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    SetHttpClientSettingsForTesting(HttpClientSettings{});
    Result<std::unique_ptr<TestHttpServer>> started = TestHttpServer::Start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    server = std::move(started.value());
  }
  void TearDown() override {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    SetHttpClientSettingsForTesting(HttpClientSettings{});
  }

  Result<std::vector<MtrTarget>> Fetch(const std::string& addr, const std::string& node = "node-1",
                                       const std::string& key = kKey) {
    return NewAPIService(addr, key, node)->GetTargets();
  }

  // The error of a fetch that must fail; the key must never show in it.
  std::string FailureOf(const std::string& addr, const std::string& node = "node-1") {
    Result<std::vector<MtrTarget>> result = Fetch(addr, node);
    if (result.ok()) {
      ADD_FAILURE() << "fetch from " << addr << " succeeded";
      return "";
    }
    EXPECT_EQ(result.error().message().find(kKey), std::string::npos) << result.error().message();
    return result.error().message();
  }

  std::unique_ptr<TestHttpServer> server;
};

struct RequestCase {
  const char* name;
  std::string addrSuffix;  // after "http://127.0.0.1:<port>"
  std::string node;
  std::string key;
  std::string target;  // the request line's target
  std::string authorization;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestShape : public ApiServiceTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestShape, LineQueryAndAuthorization) {
  const RequestCase& c = GetParam();
  server->Answer(kEndpoint, Json(kEmptyList));
  server->Answer("/base/api/v1/probe/mtr/", Json(kEmptyList));
  Result<std::vector<MtrTarget>> result = Fetch(server->Url() + c.addrSuffix, c.node, c.key);
  ASSERT_TRUE(result.ok()) << result.error().message();

  std::vector<RecordedRequest> requests = server->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine, "GET " + c.target + " HTTP/1.1");
  int authorizations = 0;
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "Authorization") {
      ++authorizations;
      EXPECT_EQ(value, c.authorization);
    }
  }
  EXPECT_EQ(authorizations, 1);
}

INSTANTIATE_TEST_SUITE_P(
    ApiService, RequestShape,
    ::testing::Values(
        RequestCase{"Plain", "", "node-1", "abc", "/api/v1/probe/mtr/?node_name=node-1", "Bearer abc"},
        RequestCase{"TrailingSlashDropped", "/", "n", "k", "/api/v1/probe/mtr/?node_name=n", "Bearer k"},
        RequestCase{"OnlyOneSlashDropped", "//", "n", "k", "//api/v1/probe/mtr/?node_name=n", "Bearer k"},
        RequestCase{"PathPrefixKept", "/base/", "n", "k", "/base/api/v1/probe/mtr/?node_name=n", "Bearer k"},
        RequestCase{"SpaceAsPlus", "", "edge node 7", "k", "/api/v1/probe/mtr/?node_name=edge+node+7", "Bearer k"},
        RequestCase{"NonAsciiEscaped", "", "n\xC5\x93ud-\xC3\xA9t\xC3\xA9", "k",
                    "/api/v1/probe/mtr/?node_name=n%C5%93ud-%C3%A9t%C3%A9", "Bearer k"},
        RequestCase{"ReservedEscaped", "", "a&b=c/d?e+f%~._-", "k",
                    "/api/v1/probe/mtr/?node_name=a%26b%3Dc%2Fd%3Fe%2Bf%25~._-", "Bearer k"},
        RequestCase{"EmptyNode", "", "", "k", "/api/v1/probe/mtr/?node_name=", "Bearer k"},
        RequestCase{"EmptyKeyStillSendsBearer", "", "n", "", "/api/v1/probe/mtr/?node_name=n", "Bearer "}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

TEST_F(ApiServiceTest, TargetsInArrayOrder) {
  server->Answer(kEndpoint, Json(R"({"code":200,"message":"ok","data":{"targets":[
      {"src":"10.0.0.1","dst":"10.0.0.2","target_node":"B","operator":"X"},
      {"src":"","dst":"2001:db8::2","target_node":"C","operator":"Y","extra":1}]}})"));
  Result<std::vector<MtrTarget>> result = Fetch(server->Url());
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result.value(),
            (std::vector<MtrTarget>{{"10.0.0.1", "10.0.0.2", "B", "X"}, {"", "2001:db8::2", "C", "Y"}}));
}

TEST_F(ApiServiceTest, EmptyListIsSuccess) {
  server->Answer(kEndpoint, Json(kEmptyList));
  Result<std::vector<MtrTarget>> result = Fetch(server->Url());
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(result.value().empty());
}

TEST_F(ApiServiceTest, KeysInOtherCaseAccepted) {
  server->Answer(kEndpoint, Json(R"({"Code":200,"Message":"OK","Data":{"Targets":[
      {"Src":"10.0.0.1","DST":"10.0.0.2","Target_Node":"B","OPERATOR":"X"}]}})"));
  Result<std::vector<MtrTarget>> result = Fetch(server->Url());
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result.value(), (std::vector<MtrTarget>{{"10.0.0.1", "10.0.0.2", "B", "X"}}));
}

struct BadAnswerCase {
  const char* name;
  ScriptedAnswer answer;
  std::string error;  // whole text, or its start when it ends with "..."
};

void PrintTo(const BadAnswerCase& c, std::ostream* os) { *os << c.name; }

class BadServiceAnswer : public ApiServiceTest, public ::testing::WithParamInterface<BadAnswerCase> {};

TEST_P(BadServiceAnswer, GivesItsError) {
  const BadAnswerCase& c = GetParam();
  server->Answer(kEndpoint, c.answer);
  std::string error = FailureOf(server->Url());
  if (c.error.ends_with("...")) {
    EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3))) << error;
  } else {
    EXPECT_EQ(error, c.error);
  }
}

ScriptedAnswer WithStatus(int status, std::string body = "") {
  ScriptedAnswer answer = Json(std::move(body), status);
  return answer;
}

ScriptedAnswer Huge(int status, size_t bytes) {
  ScriptedAnswer answer = Json(R"({"code":200})", status);
  answer.padTo = bytes;
  return answer;
}

INSTANTIATE_TEST_SUITE_P(
    ApiService, BadServiceAnswer,
    ::testing::Values(BadAnswerCase{"NoContent", WithStatus(204), "response status code: 204"},
                      BadAnswerCase{"Created", WithStatus(201, kEmptyList), "response status code: 201"},
                      BadAnswerCase{"ServerError", WithStatus(500, kEmptyList), "response status code: 500"},
                      BadAnswerCase{"NotFound", WithStatus(404, "not here"), "response status code: 404"},
                      // The body of a refused status is never read, so its size does not matter.
                      BadAnswerCase{"ServerErrorWithHugeBody", Huge(500, 40 << 20), "response status code: 500"},
                      BadAnswerCase{"RedirectWithoutLocation", WithStatus(302), "response status code: 302"},
                      BadAnswerCase{"CodeNot200", Json(R"({"code":403,"message":"node unknown"})"),
                                    "response code: 403, message: node unknown"},
                      BadAnswerCase{"EmptyObject", Json("{}"), "response code: 0, message: "},
                      BadAnswerCase{"NullAnswer", Json("null"), "response code: 0, message: "},
                      BadAnswerCase{"CodeQuoted", Json(R"({"code":"200"})"),
                                    R"(decode answer: "code" must be an integer, not a string)"},
                      BadAnswerCase{"TargetsNotArray", Json(R"({"code":200,"data":{"targets":"10.0.0.1"}})"),
                                    R"(decode answer: "targets" must be an array, not a string)"},
                      BadAnswerCase{"TargetFieldNotText", Json(R"({"code":200,"data":{"targets":[{"src":1}]}})"),
                                    R"(decode answer: "src" of target 1 must be a string, not a number)"},
                      BadAnswerCase{"TrailingText", Json(R"({"code":200}garbage)"), "decode answer: parse error ..."},
                      BadAnswerCase{"EmptyBody", Json(""), "decode answer: empty body"},
                      BadAnswerCase{"Html", Json("<html></html>"), "decode answer: parse error ..."}),
    [](const ::testing::TestParamInfo<BadAnswerCase>& info) { return info.param.name; });

TEST_F(ApiServiceTest, BodyCappedAt16MiB) {
  // Exactly at the cap: a valid answer padded with spaces.
  server->Answer(kEndpoint, [] {
    ScriptedAnswer answer = Json(kEmptyList);
    answer.padTo = kMaxResponseBodyBytes;
    return answer;
  }());
  Result<std::vector<MtrTarget>> exactly = Fetch(server->Url());
  ASSERT_TRUE(exactly.ok()) << exactly.error().message();

  server->Answer(kEndpoint, [] {
    ScriptedAnswer answer = Json(kEmptyList);
    answer.padTo = kMaxResponseBodyBytes + 1;
    return answer;
  }());
  EXPECT_EQ(FailureOf(server->Url()), "response body exceeds 16777216 bytes");
}

TEST_F(ApiServiceTest, SilentServerEndsAtTheRequestBound) {
  HttpClientSettings settings;
  settings.requestTimeout = std::chrono::milliseconds(700);
  SetHttpClientSettingsForTesting(settings);
  ScriptedAnswer silent;
  silent.hang = true;
  server->Answer(kEndpoint, silent);
  EXPECT_EQ(FailureOf(server->Url()),
            "Get \"" + server->Url() + "/api/v1/probe/mtr/?node_name=node-1\": request timed out after 700 ms");
}

struct AddressCase {
  const char* name;
  std::string addr;
  std::string error;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class UnusableAddress : public ApiServiceTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(UnusableAddress, FailsBeforeAnyTraffic) {
  const AddressCase& c = GetParam();
  EXPECT_EQ(FailureOf(c.addr, "x"), c.error);
  EXPECT_TRUE(server->Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    ApiService, UnusableAddress,
    ::testing::Values(
        AddressCase{"NoApiSection", "", R"(Get "/api/v1/probe/mtr/?node_name=x": unsupported protocol scheme "")"},
        AddressCase{"HostWithoutScheme", "api.example.invalid",
                    R"(Get "api.example.invalid/api/v1/probe/mtr/?node_name=x": unsupported protocol scheme "")"},
        AddressCase{
            "AddressAndPortWithoutScheme", "127.0.0.1:8080",
            R"(parse "127.0.0.1:8080/api/v1/probe/mtr/?node_name=x": first path segment in URL cannot contain colon)"},
        AddressCase{"NameAndPortWithoutScheme", "localhost:8080",
                    R"(Get "localhost:8080/api/v1/probe/mtr/?node_name=x": unsupported protocol scheme "localhost")"},
        AddressCase{"OtherScheme", "ftp://127.0.0.1",
                    R"(Get "ftp://127.0.0.1/api/v1/probe/mtr/?node_name=x": unsupported protocol scheme "ftp")"}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return info.param.name; });

// The parse error's wording after the URL is libcurl's.
TEST_F(ApiServiceTest, UnparsableUrlNamesIt) {
  std::string error = FailureOf("http://bad host", "x");
  EXPECT_TRUE(error.starts_with("parse \"http://bad host/api/v1/probe/mtr/?node_name=x\": ")) << error;
}

TEST_F(ApiServiceTest, ConnectionFailureNamesMethodAndUrl) {
  Result<int> port = PickFreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  const std::string addr = "http://127.0.0.1:" + std::to_string(port.value());
  std::string error = FailureOf(addr);
  EXPECT_TRUE(error.starts_with("Get \"" + addr + "/api/v1/probe/mtr/?node_name=node-1\": Couldn't connect to server"))
      << error;
}

TEST_F(ApiServiceTest, UrlPasswordMaskedInErrors) {
  Result<int> port = PickFreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  std::string error = FailureOf("http://probe:hunter2@127.0.0.1:" + std::to_string(port.value()));
  EXPECT_NE(error.find("http://probe:***@127.0.0.1:"), std::string::npos) << error;
  EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
}

// --- a key that would break the request's header lines ------------------------

struct BadKeyCase {
  const char* name;
  std::string key;
  std::string byteName;  // as the error names it
};

void PrintTo(const BadKeyCase& c, std::ostream* os) { *os << c.name; }

class KeyBreakingTheHeader : public ApiServiceTest, public ::testing::WithParamInterface<BadKeyCase> {};

// Sent as is, "abc\r\nX-Injected: yes" would arrive as a second header.
TEST_P(KeyBreakingTheHeader, RefusedBeforeAnythingIsSent) {
  const BadKeyCase& c = GetParam();
  server->Answer(kEndpoint, Json(kEmptyList));
  Result<std::vector<MtrTarget>> result = Fetch(server->Url(), "node-1", c.key);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "api_key holds " + c.byteName + "; CR, LF and NUL cannot go into the Authorization header");
  EXPECT_TRUE(server->Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    ApiService, KeyBreakingTheHeader,
    ::testing::Values(BadKeyCase{"CarriageReturnLineFeed", "abc\r\nX-Injected: yes", "a carriage return"},
                      BadKeyCase{"LineFeedAlone", "abc\nX-Injected: yes", "a line feed"},
                      BadKeyCase{"CarriageReturnAlone", "abc\rX-Injected: yes", "a carriage return"},
                      BadKeyCase{"NulCuttingTheKeyShort", std::string("abc\0def", 7), "a NUL byte"}),
    [](const ::testing::TestParamInfo<BadKeyCase>& info) { return info.param.name; });

// The HTTP layer refuses such a header from any caller, and quotes only its
// name: the value may be a credential.
TEST_F(ApiServiceTest, HeaderWithLineBreakRefusedByTheHttpLayer) {
  server->Answer(kEndpoint, Json(kEmptyList));
  const std::string url = server->Url() + kEndpoint;
  Result<std::unique_ptr<HttpResponse>> response = HttpGet(url, {{"X-Token", "t0k\r\nX-Injected: yes"}});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(), "Get \"" + url + "\": header \"X-Token\" holds a CR, LF or NUL byte");
  EXPECT_TRUE(server->Requests().empty());
}

// --- redirects ----------------------------------------------------------------

// The token goes only where the origin's host, or a subdomain of it, is
// asked; once dropped it stays dropped for the rest of the chain.
struct RedirectHop {
  std::string host;  // in the Location; "" for a relative one
  std::string path;
  int status;
  bool tokenKept;  // on the request that follows this redirect
};

struct RedirectCase {
  const char* name;
  std::string origin;  // the host of the configured address
  std::vector<RedirectHop> hops;
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class RedirectCredentials : public ApiServiceTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectCredentials, TokenKeptOnlyForTheOriginOrItsSubdomains) {
  const RedirectCase& c = GetParam();
  std::string from = kEndpoint;
  for (const RedirectHop& hop : c.hops) {
    server->Answer(from, Redirect(hop.host.empty() ? hop.path : server->Url(hop.host) + hop.path, hop.status));
    from = hop.path;
  }
  server->Answer(from, Json(R"({"code":200,"data":{"targets":[{"dst":"10.0.0.9"}]}})"));

  Result<std::vector<MtrTarget>> result = Fetch(server->Url(c.origin));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result.value(), (std::vector<MtrTarget>{{"", "10.0.0.9", "", ""}}));
  std::vector<RecordedRequest> requests = server->Requests();
  ASSERT_EQ(requests.size(), c.hops.size() + 1);
  EXPECT_EQ(requests[0].Header("Authorization"), std::string("Bearer ") + kKey);
  std::string host = c.origin;
  for (size_t i = 0; i < c.hops.size(); ++i) {
    const RedirectHop& hop = c.hops[i];
    const RecordedRequest& request = requests[i + 1];
    if (!hop.host.empty()) host = hop.host;
    EXPECT_EQ(request.requestLine, "GET " + hop.path + " HTTP/1.1") << "after redirect " << i + 1;
    EXPECT_EQ(request.Header("Host"), host + ":" + std::to_string(server->port())) << "after redirect " << i + 1;
    if (hop.tokenKept) {
      EXPECT_EQ(request.Header("Authorization"), std::string("Bearer ") + kKey) << "after redirect " << i + 1;
    } else {
      EXPECT_FALSE(request.Header("Authorization").has_value()) << "after redirect " << i + 1;
    }
  }
}

// libcurl resolves every *.localhost name to loopback by itself.
INSTANTIATE_TEST_SUITE_P(
    ApiService, RedirectCredentials,
    ::testing::Values(RedirectCase{"SameHostKeepsToken", "127.0.0.1", {{"", "/moved/here", 302, true}}},
                      RedirectCase{"AnotherHostDropsToken", "127.0.0.1", {{"localhost", "/elsewhere", 307, false}}},
                      RedirectCase{"DroppedOnceStaysDropped",
                                   "127.0.0.1",
                                   {{"localhost", "/away", 301, false}, {"127.0.0.1", "/back", 308, false}}},
                      RedirectCase{"SubdomainKeepsToken", "localhost", {{"api.localhost", "/sub", 303, true}}},
                      RedirectCase{"ParentDomainDropsToken", "api.localhost", {{"localhost", "/parent", 302, false}}}),
    [](const ::testing::TestParamInfo<RedirectCase>& info) { return info.param.name; });

// A chain of `hops` redirects: /api/v1/probe/mtr/ -> /hop/1 -> ... -> /hop/<hops>.
void AnswerChain(TestHttpServer& server, int hops) {
  server.Answer(kEndpoint, Redirect("/hop/1"));
  for (int i = 1; i < hops; ++i) server.Answer("/hop/" + std::to_string(i), Redirect("/hop/" + std::to_string(i + 1)));
  server.Answer("/hop/" + std::to_string(hops), Json(kEmptyList));
}

TEST_F(ApiServiceTest, TenRedirectsAreFollowed) {
  AnswerChain(*server, 10);
  Result<std::vector<MtrTarget>> result = Fetch(server->Url());
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(server->Requests().size(), 11u);
}

TEST_F(ApiServiceTest, EleventhRedirectFails) {
  AnswerChain(*server, 11);
  EXPECT_EQ(FailureOf(server->Url()), "Get \"" + server->Url() + "/hop/11\": stopped after 10 redirects");
  EXPECT_EQ(server->Requests().size(), 11u);
}

TEST_F(ApiServiceTest, StatusCheckedOnFinalAnswer) {
  server->Answer(kEndpoint, Redirect("/gone"));
  server->Answer("/gone", WithStatus(500, kEmptyList));
  EXPECT_EQ(FailureOf(server->Url()), "response status code: 500");
}

TEST_F(ApiServiceTest, RedirectToOtherSchemeFails) {
  server->Answer(kEndpoint, Redirect("ftp://127.0.0.1/x"));
  EXPECT_EQ(FailureOf(server->Url()), R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")");
}

// --- HTTPS --------------------------------------------------------------------

class ApiServiceTlsTest : public ApiServiceTest {
 protected:
  void SetUp() override {
    ApiServiceTest::SetUp();
    Result<std::unique_ptr<TempDir>> dir = TempDir::Make();
    ASSERT_TRUE(dir.ok());
    pkiDir = std::move(dir.value());
    Result<TestPki> made = MakeTestPki(pkiDir->path());
    ASSERT_TRUE(made.ok()) << made.error().message();
    pki = made.value();
  }

  std::unique_ptr<TestHttpServer> StartTls(const std::string& cert, const std::string& key) {
    Result<std::unique_ptr<TestHttpServer>> started = TestHttpServer::Start(TestHttpServer::TlsFiles{cert, key});
    EXPECT_TRUE(started.ok()) << started.error().message();
    return started.ok() ? std::move(started.value()) : nullptr;
  }

  void TrustTestCa() {
    HttpClientSettings settings;
    settings.caFile = pki.caCert;
    SetHttpClientSettingsForTesting(settings);
  }

  std::unique_ptr<TempDir> pkiDir;
  TestPki pki;
};

TEST_F(ApiServiceTlsTest, TrustedCertificateForTheHost) {
  TrustTestCa();
  auto tls = StartTls(pki.serverCert, pki.serverKey);
  ASSERT_NE(tls, nullptr);
  tls->Answer(kEndpoint,
              Json(R"({"code":200,"data":{"targets":[{"src":"a","dst":"b","target_node":"c","operator":"d"}]}})"));
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Result<std::vector<MtrTarget>> result = Fetch(tls->Url(host));
    ASSERT_TRUE(result.ok()) << host << ": " << result.error().message();
    EXPECT_EQ(result.value(), (std::vector<MtrTarget>{{"a", "b", "c", "d"}}));
  }
  ASSERT_FALSE(tls->Requests().empty());
  EXPECT_EQ(tls->Requests()[0].Header("Authorization"), std::string("Bearer ") + kKey);
}

TEST_F(ApiServiceTlsTest, CertificateForAnotherHostRefused) {
  TrustTestCa();
  auto tls = StartTls(pki.wrongHostCert, pki.wrongHostKey);
  ASSERT_NE(tls, nullptr);
  tls->Answer(kEndpoint, Json(kEmptyList));
  std::string error = FailureOf(tls->Url());
  EXPECT_TRUE(error.starts_with("Get \"" + tls->Url() + "/api/v1/probe/mtr/?node_name=node-1\": ")) << error;
  EXPECT_NE(error.find("SSL"), std::string::npos) << error;
  EXPECT_TRUE(tls->Requests().empty());
}

TEST_F(ApiServiceTlsTest, UnknownIssuerRefusedByTheSystemStore) {
  auto tls = StartTls(pki.serverCert, pki.serverKey);
  ASSERT_NE(tls, nullptr);
  tls->Answer(kEndpoint, Json(kEmptyList));
  std::string error = FailureOf(tls->Url());
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
  EXPECT_TRUE(tls->Requests().empty());
}

TEST_F(ApiServiceTlsTest, StalledHandshakeEndsAtItsBound) {
  // A listener that never accepts: the kernel completes TCP, nobody speaks TLS.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  HttpClientSettings settings;
  settings.tlsHandshakeTimeout = std::chrono::milliseconds(500);
  SetHttpClientSettingsForTesting(settings);
  const std::string addr = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  EXPECT_EQ(FailureOf(addr),
            "Get \"" + addr + "/api/v1/probe/mtr/?node_name=node-1\": TLS handshake timed out after 500 ms");
}

TEST_F(ApiServiceTlsTest, SlowAnswerAfterHandshakeIsBoundOnlyByTheRequest) {
  TrustTestCa();
  HttpClientSettings settings;
  settings.caFile = pki.caCert;
  settings.tlsHandshakeTimeout = std::chrono::milliseconds(300);
  settings.requestTimeout = std::chrono::milliseconds(1500);
  SetHttpClientSettingsForTesting(settings);
  auto tls = StartTls(pki.serverCert, pki.serverKey);
  ASSERT_NE(tls, nullptr);
  ScriptedAnswer silent;
  silent.hang = true;
  tls->Answer(kEndpoint, silent);
  EXPECT_EQ(FailureOf(tls->Url()),
            "Get \"" + tls->Url() + "/api/v1/probe/mtr/?node_name=node-1\": request timed out after 1500 ms");
}

// A downgrade would carry the bearer token in clear text to the same host:
// the client refuses the redirect and the plain server hears nothing.
TEST_F(ApiServiceTlsTest, RedirectFromHttpsToHttpOnTheSameHostRefused) {
  TrustTestCa();
  auto tls = StartTls(pki.serverCert, pki.serverKey);
  ASSERT_NE(tls, nullptr);
  const std::string plain = server->Url() + "/plain";
  tls->Answer(kEndpoint, Redirect(plain));
  server->Answer("/plain", Json(kEmptyList));

  EXPECT_EQ(FailureOf(tls->Url()), "Get \"" + plain + "\": redirect from https to http refused");
  ASSERT_EQ(tls->Requests().size(), 1u);
  EXPECT_EQ(tls->Requests()[0].Header("Authorization"), std::string("Bearer ") + kKey);
  for (const RecordedRequest& request : server->Requests()) {
    EXPECT_FALSE(request.Header("Authorization").has_value()) << request.requestLine;
  }
  EXPECT_TRUE(server->Requests().empty());
}

// --- proxies ------------------------------------------------------------------

class ApiServiceProxyTest : public ApiServiceTest {
 protected:
  void SetUp() override {
    ApiServiceTest::SetUp();
    Result<std::unique_ptr<TestProxy>> started = TestProxy::Start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    proxy = std::move(started.value());
    server->Answer(kEndpoint, Json(kEmptyList));
    Result<int> port = PickFreeLoopbackPort();
    ASSERT_TRUE(port.ok());
    deadProxy = "http://127.0.0.1:" + std::to_string(port.value());
  }

  bool LastRequestCameThroughProxy() {
    std::vector<RecordedRequest> requests = server->Requests();
    if (requests.empty()) return false;
    std::optional<std::string> via = requests.back().Header("Via");
    return via && via->find("tinyproxy") != std::string::npos;
  }

  std::unique_ptr<TestProxy> proxy;
  std::string deadProxy;  // a port nobody listens on
};

TEST_F(ApiServiceProxyTest, UpperCaseHttpProxyHonoured) {
  ::setenv("HTTP_PROXY", proxy->Url().c_str(), 1);
  Result<std::vector<MtrTarget>> result = Fetch(server->Url());
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(LastRequestCameThroughProxy());
  EXPECT_EQ(server->Requests().back().Header("Authorization"), std::string("Bearer ") + kKey);
}

TEST_F(ApiServiceProxyTest, LowerCaseTakesPrecedence) {
  ::setenv("http_proxy", proxy->Url().c_str(), 1);
  ::setenv("HTTP_PROXY", deadProxy.c_str(), 1);
  Result<std::vector<MtrTarget>> result = Fetch(server->Url());
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(LastRequestCameThroughProxy());

  ::setenv("http_proxy", deadProxy.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy->Url().c_str(), 1);
  std::string error = FailureOf(server->Url());
  EXPECT_TRUE(error.starts_with("Get \"" + server->Url() + "/api/v1/probe/mtr/?node_name=node-1\": ")) << error;
}

TEST_F(ApiServiceProxyTest, NoProxyRespected) {
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    ::setenv("HTTP_PROXY", proxy->Url().c_str(), 1);
    ::setenv(name, "example.invalid,127.0.0.1", 1);
    server->ClearRequests();
    Result<std::vector<MtrTarget>> result = Fetch(server->Url());
    ASSERT_TRUE(result.ok()) << name << ": " << result.error().message();
    EXPECT_FALSE(LastRequestCameThroughProxy()) << name;
    ::unsetenv(name);
  }
}

TEST_F(ApiServiceProxyTest, HttpsUsesHttpsProxyOnly) {
  Result<std::unique_ptr<TempDir>> dir = TempDir::Make();
  ASSERT_TRUE(dir.ok());
  Result<TestPki> pki = MakeTestPki(dir.value()->path());
  ASSERT_TRUE(pki.ok()) << pki.error().message();
  HttpClientSettings settings;
  settings.caFile = pki.value().caCert;
  SetHttpClientSettingsForTesting(settings);
  Result<std::unique_ptr<TestHttpServer>> tls =
      TestHttpServer::Start(TestHttpServer::TlsFiles{pki.value().serverCert, pki.value().serverKey});
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  tls.value()->Answer(kEndpoint, Json(kEmptyList));

  // HTTP_PROXY is for http URLs: an https request ignores even a dead one.
  ::setenv("HTTP_PROXY", deadProxy.c_str(), 1);
  Result<std::vector<MtrTarget>> direct = Fetch(tls.value()->Url());
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(proxy->LogText().find("CONNECT"), std::string::npos);

  ::setenv("HTTPS_PROXY", proxy->Url().c_str(), 1);
  Result<std::vector<MtrTarget>> tunnelled = Fetch(tls.value()->Url());
  ASSERT_TRUE(tunnelled.ok()) << tunnelled.error().message();
  EXPECT_NE(proxy->LogText().find("CONNECT"), std::string::npos) << proxy->LogText();
  EXPECT_EQ(tls.value()->Requests().back().Header("Authorization"), std::string("Bearer ") + kKey);
}

}  // namespace
