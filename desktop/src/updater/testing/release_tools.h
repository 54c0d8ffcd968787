// What a release needs, made with the real tools for the updater's tests: a minisign key pair
// and signatures (Debian's minisign), and a certificate for a loopback HTTPS server (openssl).
// Header-only, test use only.
#pragma once

#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vel::updater::testing {

// Runs a program to its end; the error names the program and how it ended.
inline Error RunTool(std::vector<std::string> argv) {
  platform::SpawnOptions opts{.argv = std::move(argv),
                              .env = platform::CurrentEnvironment(),
                              .in = platform::Stdio::kNull,
                              .out = platform::Stdio::kNull,
                              .err = platform::Stdio::kInherit};
  VEL_ASSIGN_OR_RETURN(auto child, platform::Process::Spawn(opts));
  VEL_ASSIGN_OR_RETURN(platform::ExitStatus status, child->Wait());
  if (!status.Success()) return Errorf("{}: {}", opts.argv[0], status.Text());
  return {};
}

inline bool HaveTool(const std::string& name) { return platform::LookPath(name).ok(); }

// A key pair in `dir` without a password, as `minisign -G -W` makes it.
class MinisignKey {
 public:
  static Result<MinisignKey> Generate(const std::string& dir, const std::string& name) {
    MinisignKey k(platform::JoinPath(dir, name + ".pub"), platform::JoinPath(dir, name + ".key"));
    VEL_TRY(RunTool({"minisign", "-G", "-W", "-p", k.pub_, "-s", k.sec_}));
    return k;
  }

  // The public key file's text in base64: the form the build carries.
  Result<std::string> PublicKeyBase64() const {
    VEL_ASSIGN_OR_RETURN(std::string text, platform::ReadFile(pub_));
    return Base64Encode(AsBytes(text));
  }

  // Signs `file` (prehashed unless `legacy`) and returns the signature file's text.
  Result<std::string> Sign(const std::string& file, const std::string& trusted_comment, bool legacy = false) const {
    std::string sig = file + ".minisig";
    std::vector<std::string> argv{"minisign", "-S", "-s", sec_, "-m", file, "-x", sig, "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    VEL_TRY(RunTool(std::move(argv)));
    return platform::ReadFile(sig);
  }

 private:
  MinisignKey(std::string pub, std::string sec) : pub_(std::move(pub)), sec_(std::move(sec)) {}
  std::string pub_, sec_;
};

struct Certificate {
  std::string cert_file;
  std::string key_file;
};

// A self-signed certificate for the names in `alt_names` (openssl's subjectAltName form);
// trusting its file trusts the server that shows it.
inline Result<Certificate> MakeCertificate(const std::string& dir, const std::string& name,
                                           const std::string& alt_names = "IP:127.0.0.1,DNS:localhost") {
  Certificate c{platform::JoinPath(dir, name + ".pem"), platform::JoinPath(dir, name + ".key")};
  VEL_TRY(RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", c.key_file, "-out", c.cert_file, "-days", "2", "-subj", "/CN=Velatra test server",
                   "-addext", "subjectAltName=" + alt_names}));
  return c;
}

}  // namespace vel::updater::testing
