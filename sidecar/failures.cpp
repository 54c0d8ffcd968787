#include "sidecar/failures.h"

#include <array>
#include <regex>

#include "engine/api/remoteproto/remoteproto.h"

namespace vel::sidecar {
namespace {

using remoteproto::kErrAuthRefused;

// A token refused by an OAuth provider is not a user and password: those back-ends say so in
// their own words.
bool UsesOAuth(std::string_view backend) { return backend == "drive" || backend == "onedrive" || backend == "dropbox"; }

// What the library's back-ends write when the server refuses the login: the SSH client after
// every method failed, the SMB client for STATUS_LOGON_FAILURE, an FTP server's 530 reply, and
// an HTTP 401.
bool SaysAuthRefused(std::string_view backend, const std::string& text) {
  static const std::regex kFtpRefusal("(^|: )530 ");
  if (text.find("ssh: unable to authenticate") != std::string::npos) return true;
  if (text.find("The attempted logon is invalid") != std::string::npos) return true;
  if (std::regex_search(text, kFtpRefusal)) return true;
  return !UsesOAuth(backend) && text.find("401 Unauthorized") != std::string::npos;
}

// The network errors of a connection that could not be made (any failed dial, a time-out
// included), and of one that broke or stalled once made.
constexpr std::array kUnreachable = {"dial tcp",         "connection refused",     "no such host",
                                     "no route to host", "network is unreachable", "host is down"};
constexpr std::array kCut = {"connection reset by peer", "broken pipe", "unexpected EOF", "i/o timeout"};

template <size_t N>
bool SaysAny(const std::string& text, const std::array<const char*, N>& words) {
  for (const char* w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

Error Explained(const Error& sentence, const Error& err) {
  return Error::Wrap(sentence.text() + "\n" + err.text(), sentence);
}

}  // namespace

Error ExplainFailure(std::string_view backend, const Error& err) {
  if (!err || err.Is(ErrKind::kNotFound) || IsServerFailure(err)) return err;
  const std::string& text = err.text();
  if (SaysAuthRefused(backend, text)) return Explained(kErrAuthRefused, err);
  if (SaysAny(text, kUnreachable)) return Explained(kErrUnreachable, err);
  if (SaysAny(text, kCut)) return Explained(kErrConnectionCut, err);
  return err;
}

bool IsServerFailure(const Error& err) {
  return err.Is(kErrAuthRefused) || err.Is(kErrUnreachable) || err.Is(kErrConnectionCut);
}

}  // namespace vel::sidecar
