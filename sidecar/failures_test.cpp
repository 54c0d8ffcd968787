#include "sidecar/failures.h"

#include <gtest/gtest.h>

#include "engine/api/remoteproto/remoteproto.h"

namespace vel::sidecar {
namespace {

using remoteproto::kErrAuthRefused;

// The texts are rclone 1.60's own, as its back-ends wrote them against real servers (the SMB one
// as its client library words it).
TEST(ExplainFailure, SaysTheServersFailuresInSpanishWithTheLibrarysTextBelow) {
  struct Case {
    std::string backend;
    std::string text;
    const Error* want;  // nullptr: unchanged
  };
  const std::vector<Case> cases = {
      {"sftp",
       "NewFs: couldn't connect SSH: ssh: handshake failed: ssh: unable to authenticate, attempted methods [none "
       "password], no supported methods remain",
       &kErrAuthRefused},
      {"ftp", "NewFs: failed to make FTP connection to \"127.0.0.1:2121\": 530 Login incorrect.", &kErrAuthRefused},
      {"ftp", "530 Authentication failed.", &kErrAuthRefused},
      {"smb",  // go-smb2's text for STATUS_LOGON_FAILURE
       "couldn't connect SMB: response error: The attempted logon is invalid. This is either due to a bad username "
       "or authentication information.",
       &kErrAuthRefused},
      {"webdav", "read metadata failed: 401 Unauthorized", &kErrAuthRefused},
      {"", "read metadata failed: 401 Unauthorized", &kErrAuthRefused},  // a named remote
      // An OAuth provider refuses a token, not a user and a password.
      {"onedrive", "couldn't list files: 401 Unauthorized", nullptr},
      {"sftp",
       "Put mkParentDir failed: mkdir dirExists failed: dirExists: couldn't connect SSH: dial tcp 127.0.0.1:2222: "
       "connect: connection refused",
       &kErrUnreachable},
      {"webdav",
       "Update mkParentDir failed: Mkcol \"http://127.0.0.1:8080/o/a/\": dial tcp 127.0.0.1:8080: connect: "
       "connection refused",
       &kErrUnreachable},
      {"ftp", "list: failed to make FTP connection to \"nas:21\": dial tcp: lookup nas: no such host",
       &kErrUnreachable},
      {"sftp", "couldn't connect SSH: dial tcp 10.0.0.9:22: i/o timeout", &kErrUnreachable},
      {"webdav", "Propfind \"http://nas/x\": read tcp 127.0.0.1:5->127.0.0.1:8080: read: connection reset by peer",
       &kErrConnectionCut},
      {"sftp", "Update ReadFrom failed: sftp: \"Failure\" (SSH_FX_FAILURE)", nullptr},
      // A 530 inside a number or a path is no FTP reply.
      {"ftp", "file x530 y: permission denied", nullptr},
  };
  for (const auto& c : cases) {
    Error err = Error::New(c.text);
    Error got = ExplainFailure(c.backend, err);
    if (c.want == nullptr) {
      EXPECT_EQ(got, err) << c.text;
      EXPECT_FALSE(IsServerFailure(got)) << c.text;
      continue;
    }
    EXPECT_TRUE(got.Is(*c.want)) << c.text << " -> " << got.text();
    EXPECT_EQ(got.text(), c.want->text() + "\n" + c.text);
    EXPECT_TRUE(IsServerFailure(got)) << c.text;
    EXPECT_EQ(ExplainFailure(c.backend, got), got) << "explained once only";
  }
  EXPECT_TRUE(
      ExplainFailure("sftp", Error::New("no existe: connection refused", ErrKind::kNotFound)).Is(ErrKind::kNotFound));
  EXPECT_TRUE(kErrAuthRefused.Is(ErrKind::kPermission));
}

}  // namespace
}  // namespace vel::sidecar
