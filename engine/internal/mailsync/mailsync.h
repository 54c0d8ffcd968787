// Downloads the mail of IMAP accounts into plain ".eml" files inside a backup root, so the
// backup run that follows stores them like any other file. Each run fetches only what arrived
// since the last one, remembered per folder; the mailbox on the server is only read.
//
// The mail tree, below the folder given to Sync:
//   <account>/<folder>/.state.json          {"uidValidity":N,"lastUid":M}
//   <account>/<folder>/<UIDVALIDITY>/<uid>.eml
// where <account> is the account's name and <folder> the mailbox's name, decoded from the
// server's modified UTF-7 to UTF-8, each through TreeName (a mailbox name that is not valid
// modified UTF-7 is kept as it is, with a hash of it always added). Configured folder names are
// UTF-8, encoded for the server; one already written in modified UTF-7 is sent as it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "engine/internal/imap/transport.h"
#include "platform/durablefs.h"

namespace vel::mailsync {

// One IMAP account of a job configuration.
struct Account {
  std::string Name;  // also the name of its folder in the mail tree; required
  std::string Host;  // "host:port"; required; no port is ever added
  std::string Username;
  std::string Password;
  bool TLS = false;                  // implicit TLS from the first byte, else a plain connection
  bool InsecureSkipVerify = false;   // with TLS: accept the server's certificate unchecked
  std::vector<std::string> Folders;  // in this order; empty: every folder of the account
};

// Keys name, host, username, password, tls, insecureSkipVerify (left out when false), folders
// (left out when empty).
json::Value ToJson(const Account& a);
Error FromJson(const json::Value& v, Account& a);

// The counts of one account's download.
struct SyncReport {
  int Folders = 0;     // folders handled without error, those that failed to open included
  int Fetched = 0;     // messages written as new files
  int Known = 0;       // messages received but not written (on disk already, old UID, no UID)
  int64_t Bytes = 0;   // bytes of the messages written
  int Resynced = 0;    // folders whose UIDVALIDITY had changed
  int Unselected = 0;  // folders that failed to open
};

json::Value ToJson(const SyncReport& r);

// How a download runs: how long the server is waited for, to take the connection and at each
// silence of a session (see imap::kStallTimeout), and what each command's answer may take in
// lines, bytes and time (imap::AnswerLimits), a server that passes any of these failing the
// account's download; and the file system the messages and states are written through.
struct SyncOptions {
  std::chrono::milliseconds connect = imap::kConnectTimeout;
  std::chrono::milliseconds stall = imap::kStallTimeout;
  imap::AnswerLimits answer;           // what each command's answer may take
  platform::FileSystem* fs = nullptr;  // null: the real one
};

// Downloads the new mail of `account` into `mail_dir`/<account>. `report` counts what was done,
// also when an error ends the download early. Log lines go to `log` (none: nowhere). The end
// of `ctx` is checked before each folder, and also cuts a blocked connection short.
Error Sync(const Context& ctx, const std::string& mail_dir, const Logger& log, const Account& account,
           SyncReport& report);
// The same with other options than the default ones.
Error SyncWithin(const Context& ctx, const std::string& mail_dir, const Logger& log, const Account& account,
                 SyncReport& report, const SyncOptions& opts);

// A folder name with every "/", "\", ":" and ".." replaced by "·" (U+00B7), scanning from the
// start without overlaps.
std::string SafeName(std::string_view name);

// The name under which a mailbox or an account is stored: SafeName, with "" and "." as "·",
// and, when that changed the name, "~" and 8 hexadecimal digits of a hash of the real name,
// so that two names never share a folder. Names holding NUL, CR or LF are refused.
Result<std::string> TreeName(std::string_view name);

// Writes a folder's state as compact JSON through path + ".tmp" and a rename.
Error WriteState(const std::string& path, uint32_t uid_validity, uint32_t last_uid,
                 platform::FileSystem& fs = platform::RealFileSystem());

}  // namespace vel::mailsync
