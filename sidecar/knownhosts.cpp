/*
 * Keeps the known-hosts file that SFTP connections are checked against. TrustOnFirstUse looks the
 * server up in the file and, when no line names it, runs ssh-keyscan and passes the keys to
 * RecordHostKeys, which merges them under a lock and replaces the file. KnownHostsName supplies
 * the spelling used for lookup and in messages, and ExplainHostKeyError turns later refusals into
 * Spanish sentences.
 */
#include "sidecar/knownhosts.h"

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/fdio.h"
#include "platform/files.h"
#include "platform/lockfile.h"
#include "platform/process.h"

namespace vel::sidecar {
namespace {

// Whether a known-hosts line names `name` among its comma-separated hosts.
bool LineNames(std::string_view line, const std::string& name) {
  // The hosts are what precedes the first space, compared exactly: "[h]:2222,b ssh-ed25519 K"
  // names "[h]:2222" and "b", but not "h".
  size_t sp = line.find(' ');
  if (line.empty() || line[0] == '#' || sp == std::string_view::npos) return false;
  for (const auto& h : Split(line.substr(0, sp), ',')) {
    if (h == name) return true;
  }
  return false;
}

// The exit status is ignored: a scan that got nothing comes back as an empty string, which the
// caller must treat as a failure. An error here means the program could not be started or its
// output not read.
Result<std::string> ScanKeys(const std::string& host, int port) {
  platform::SpawnOptions so{.argv = {"ssh-keyscan", "-T", "10", "-p", std::to_string(port > 0 ? port : 22), host},
                            .env = platform::CurrentEnvironment(),
                            .in = platform::Stdio::kNull,
                            .out = platform::Stdio::kPipe,
                            .err = platform::Stdio::kNull};
  VEL_ASSIGN_OR_RETURN(auto proc, platform::Process::Spawn(so));
  platform::UniqueFd out = proc->TakeStdout();
  std::string text;
  char buf[4096];
  for (;;) {
    // Reads to the end of the output before waiting, since a child blocked on a full pipe would
    // never exit.
    VEL_ASSIGN_OR_RETURN(size_t n, platform::ReadSome(out.get(), buf, sizeof buf));
    if (n == 0) break;
    text.append(buf, n);
  }
  (void)proc->Wait();
  std::string keys;
  for (const auto& line : Split(text, '\n')) {
    // Keeps lines with at least host, key type and key, and drops comments.
    if (!line.empty() && line[0] != '#' && Split(line, ' ').size() >= 3) keys += line + "\n";
  }
  return keys;
}

}  // namespace

std::string KnownHostsPath() {
  // A variable set to an empty value counts as unset.
  std::string path = platform::Getenv(kKnownHostsEnv);
  if (!path.empty()) return path;
  return platform::JoinPath(platform::JoinPath(platform::DataDir(), "velatra"), "known_hosts");
}

std::string KnownHostsName(const std::string& host, int port) {
  if (port <= 0 || port == 22) return host;
  return fmt::format("[{}]:{}", host, port);
}

// One line naming the server is enough to succeed, without contacting it or comparing keys. A
// missing file means no server is known yet, but any other read error is returned rather than
// taken for an empty file.
Error TrustOnFirstUse(const std::string& path, const std::string& host, int port) {
  std::string name = KnownHostsName(host, port);
  if (auto content = platform::ReadFile(path); content.ok()) {
    for (const auto& line : Split(*content, '\n')) {
      if (LineNames(line, name)) return {};
    }
  } else if (!content.error().Is(ErrKind::kNotFound)) {
    return content.error();
  }
  auto keys = ScanKeys(host, port);
  if (!keys.ok() || keys->empty()) {
    std::string why = keys.ok() ? "no contesta o no ofrece claves" : keys.error().text();
    return Error::New(fmt::format("no se pudo obtener la clave del servidor SFTP {}: {}", name, why));
  }
  // The lock file is placed beside `path`, so the folder has to exist before RecordHostKeys runs.
  VEL_TRY(platform::MkdirAll(platform::DirName(path)));
  return RecordHostKeys(platform::RealFileSystem(), path, *keys);
}

Error RecordHostKeys(platform::FileSystem& fs, const std::string& path, std::string_view keys) {
  // Services of two jobs may trust their servers at the same moment: each adds to what the
  // other wrote.
  VEL_ASSIGN_OR_RETURN(std::unique_ptr<platform::FileLock> lock, platform::FileLock::Lock(path + ".lock"));
  std::string content;
  // Must be read with the lock held: two writers starting from the same old content would each
  // replace the file, and the later one would drop the other's keys.
  if (auto old = platform::ReadFile(path); old.ok()) {
    content = std::move(*old);
  } else if (!old.error().Is(ErrKind::kNotFound)) {
    return old.error();
  }
  // A last line without its end (written by hand) must not run into the first new one.
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += keys;
  // The result is held so that the lock is released after a failed write too, and only once the
  // replacement is over.
  Error e = platform::WriteFileAtomic(fs, path, AsBytes(content), platform::kPrivateFileMode);
  lock->RemoveAndUnlock();
  return e;
}

Error ExplainHostKeyError(const Error& err, const std::string& host, int port, const std::string& path) {
  std::string name = KnownHostsName(host, port);
  // The cases are told apart by the wording of the error text, so a change in that wording would
  // let the error through unexplained.
  if (err.text().find("knownhosts: key mismatch") != std::string::npos) {
    return Wrapf(err,
                 "la clave del servidor SFTP {} no coincide con la registrada en {}: se rechaza la conexión por si "
                 "alguien suplanta al servidor (si la clave cambió de verdad, borre su línea de ese fichero)",
                 name, path);
  }
  if (err.text().find("knownhosts: key is unknown") != std::string::npos) {
    return Wrapf(err, "la clave del servidor SFTP {} no está registrada en {}: se rechaza la conexión", name, path);
  }
  return err;
}

}  // namespace vel::sidecar
