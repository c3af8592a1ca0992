// openssl invocations for the throw-away test CA and its leaf certificates.
#include "support/test_pki.h"

#include <fstream>
#include <vector>

#include "support/subprocess.h"

namespace {

// Creates a self-signed CA and two leaf certificates by running the openssl tool step by step,
// with all files in one directory. The CA has to come first, because each leaf is signed with the
// ca.pem and ca.key found there. The first step that fails ends the work, and a non-zero exit
// becomes an error that includes the tool's stderr.
Status RunOpenssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  SubprocessOptions options;
  options.argv = args;
  Result<SubprocessResult> run = RunSubprocess(options);
  if (!run.ok()) return run.error();
  if (!run.value().ExitedWith(0)) {
    return Error("openssl " + args[1] + " failed (" + run.value().Describe() + "): " + run.value().stderrText);
  }
  return Status::Ok();
}

// A P-256 key and a certificate for `names` (a subjectAltName value), signed
// by the CA in `dir`.
Status MakeLeaf(const std::string& dir, const std::string& stem, const std::string& names) {
  const std::string extFile = dir + "/" + stem + ".ext";
  {
    // The names go through a file because `openssl x509 -req` does not copy extensions from the
    // request by default. The inner scope closes the file, so its text is on disk before openssl
    // reads it.
    std::ofstream ext(extFile);
    ext << "subjectAltName=" << names << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  // -nodes leaves the key unencrypted, so openssl asks for no passphrase.
  Status request =
      RunOpenssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  dir + "/" + stem + ".key", "-out", dir + "/" + stem + ".csr", "-subj", "/CN=" + stem});
  if (!request.ok()) return request;
  return RunOpenssl({"x509", "-req", "-in", dir + "/" + stem + ".csr", "-CA", dir + "/ca.pem", "-CAkey",
                     dir + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", extFile, "-out",
                     dir + "/" + stem + ".pem"});
}

}  // namespace

Result<TestPki> MakeTestPki(const std::string& dir) {
  Status ca =
      RunOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj", "/CN=hopvane test CA", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  if (!ca.ok()) return ca.error();
  if (Status leaf = MakeLeaf(dir, "server", "DNS:localhost,IP:127.0.0.1"); !leaf.ok()) return leaf.error();
  if (Status leaf = MakeLeaf(dir, "wrong", "DNS:wrong.invalid"); !leaf.ok()) return leaf.error();
  return TestPki{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", dir + "/wrong.pem", dir + "/wrong.key"};
}
