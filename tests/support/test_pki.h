// Certificates for HTTPS tests, made at test time with the openssl command
// line tool: a throw-away CA, a server certificate for localhost and
// 127.0.0.1, and one for a host the tests never use. Private keys live only
// in the given directory.
#pragma once

#include <string>

#include "base/error.h"

struct TestPki {
  std::string caCert;
  std::string serverCert;  // localhost, 127.0.0.1
  std::string serverKey;
  std::string wrongHostCert;  // wrong.invalid only
  std::string wrongHostKey;
};

Result<TestPki> MakeTestPki(const std::string& dir);
