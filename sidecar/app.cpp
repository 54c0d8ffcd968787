#include "sidecar/app.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/env.h"
#include "platform/fdio.h"
#include "sidecar/authorize.h"
#include "sidecar/destination.h"
#include "sidecar/failures.h"
#include "sidecar/flags.h"
#include "sidecar/knownhosts.h"
#include "sidecar/rclone.h"

namespace vel::sidecar {
namespace {

constexpr int kStdin = 0, kStdout = 1, kStderr = 2;

void WriteErr(std::string_view text) { (void)platform::WriteAll(kStderr, AsBytes(text)); }

int Fatal(std::string_view text) {
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');  // a fatal line is one line
  WriteErr(fmt::format("velatra-remote: {}\n", line));
  return 1;
}

// A destination whose server refused us or cannot be reached is no crash of the bridge: the
// engine's first request (its ping) is answered with that failure, so the engine reports it as
// the server's and knows whether the login was refused. Nothing is answered when the input ends.
void AnswerFirstRequest(const Error& failure, const Redactor& redact) {
  remoteproto::FdSource src(kStdin);
  remoteproto::FdSink sink(kStdout);
  remoteproto::BufferedReader in(src);
  remoteproto::BufferedWriter out(sink);
  remoteproto::Request req;
  if (remoteproto::ReadMsg(in, req)) return;
  remoteproto::Response resp = ErrResp(failure, redact);
  resp.ID = req.ID;
  (void)remoteproto::WriteMsg(out, resp);
}

// The option values of an inline connection string, unquoted (a doubled quote is one quote).
std::vector<std::pair<std::string, std::string>> InlineOptions(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t comma = s.find(',');
  if (!s.starts_with(":") || comma == std::string_view::npos) return out;
  std::string cur;
  bool quoted = false;
  auto finish = [&] {
    if (size_t eq = cur.find('='); eq != std::string::npos) out.emplace_back(cur.substr(0, eq), cur.substr(eq + 1));
    cur.clear();
  };
  for (size_t i = comma + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\'') {
      if (quoted && i + 1 < s.size() && s[i + 1] == '\'') {
        cur += '\'';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == ',' && !quoted) {
      finish();
    } else if (c == ':' && !quoted) {
      break;  // the path follows
    } else {
      cur += c;
    }
  }
  finish();
  return out;
}

bool IsSecretOption(const std::string& name) {
  for (std::string_view word : {"pass", "key", "token", "secret"}) {
    if (name.find(word) != std::string::npos) return true;
  }
  return false;
}

Error MissingBackend(const std::string& name) {
  return Error::New(
      fmt::format("el rclone instalado no incluye el backend {} (falta en esta compilación de rclone)", Quote(name)),
      ErrKind::kNotFound);
}

// Opens the destination: the back-end exists, SFTP host keys are known, and rclone can reach it.
Error OpenDestination(Rclone& rc, const std::string& conn, const Flags& f, const std::string& known_hosts) {
  if (std::string backend = InlineBackend(conn); !backend.empty()) {
    VEL_ASSIGN_OR_RETURN(auto backends, rc.Backends());
    if (std::find(backends.begin(), backends.end(), backend) == backends.end()) return MissingBackend(backend);
  }
  if (!known_hosts.empty()) VEL_TRY(TrustOnFirstUse(known_hosts, f.host, f.port));
  Error e = rc.Open();
  if (!e) return {};
  if (size_t at = e.text().find("didn't find backend called \""); at != std::string::npos) {
    std::string rest = e.text().substr(at + 28);
    return MissingBackend(rest.substr(0, rest.find('"')));
  }
  return known_hosts.empty() ? e : ExplainHostKeyError(e, f.host, f.port, known_hosts);
}

// Account linking: one JSON line on standard output, or a fatal line.
int RunAuthorize(const std::string& provider) {
  auto settings = SettingsFromEnvironment();
  if (!settings.ok()) return Fatal(fmt::format("authorize: {}", settings.error()));
  settings->notice = [](std::string_view line) { WriteErr(std::string(line) + "\n"); };
  auto linked = Authorize(Context::Background(), provider, *settings);
  if (!linked.ok()) return Fatal(fmt::format("authorize: {}", linked.error()));
  std::string line = EncodeAuthResult(*linked) + "\n";
  Error written = platform::WriteAll(kStdout, AsBytes(line));
  Wipe(line);
  if (written) return Fatal(fmt::format("authorize: {}", written));
  return 0;
}

}  // namespace

std::string InlineBackend(std::string_view conn) {
  if (!conn.starts_with(":")) return "";
  size_t end = conn.find_first_of(",:", 1);
  return std::string(conn.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
}

Redactor MakeRedactor(const std::string& conn, std::vector<std::string> secrets) {
  for (auto& [name, value] : InlineOptions(conn)) {
    if (IsSecretOption(name)) secrets.push_back(value);
  }
  // Very short texts would blank out ordinary words.
  std::erase_if(secrets, [](const std::string& s) { return s.size() < 3; });
  redact::Replacer hide;
  hide.Add(conn, RedactaRemote(conn));
  for (auto& s : secrets) hide.Add(std::move(s), "…");
  return [hide = std::move(hide)](std::string_view text) { return hide.Apply(text); };
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  ParseOutcome parsed = ParseFlags(args);
  if (parsed.kind == ParseOutcome::kBad) {
    WriteErr(parsed.message + "\n" + Usage());
    return 2;
  }
  if (parsed.kind == ParseOutcome::kHelp) {
    WriteErr(Usage());
    return 0;
  }
  const Flags& f = parsed.flags;
  if (f.version) {
    (void)platform::WriteAll(kStdout, AsBytes(std::string(kVersion) + "\n"));
    return 0;
  }
  if (!f.authorize.empty()) return RunAuthorize(f.authorize);

  std::string program = RcloneProgram();
  // The service gives a destination's own connection string in the environment, so that its
  // credentials never show among the process's arguments; --remote still wins.
  std::string conn = f.remote.empty() ? platform::Getenv(kRemoteEnv) : f.remote;
  std::vector<std::string> secrets;
  std::string known_hosts;
  if (conn.empty() && !f.protocol.empty()) {
    SimpleDest d{.protocol = f.protocol,
                 .host = f.host,
                 .port = f.port,
                 .user = f.user,
                 .pass = platform::Getenv(kPassEnv),
                 .path = f.path,
                 .drive_id = f.drive_id,
                 .drive_type = f.drive_type,
                 .client_id = f.oauth_client_id,
                 .client_secret = platform::Getenv(kOAuthSecretEnv)};
    if (d.protocol == "sftp" && !d.host.empty()) known_hosts = d.known_hosts_file = KnownHostsPath();
    secrets = {d.pass, d.client_secret};
    auto obscure = [&](const std::string& clear) -> Result<std::string> {
      auto o = Obscure(program, clear);
      if (o.ok()) secrets.push_back(*o);
      return o;
    };
    auto built = BuildRemote(d, obscure);
    if (!built.ok()) return Fatal(fmt::format("destino: {}", built.error()));
    conn = *built;
  }
  if (conn.empty()) return Fatal("--remote (o --protocol y --host) es obligatorio");
  Redactor redact = MakeRedactor(conn, secrets);

  // The configuration path only goes to rclone, which reads a missing file as one without named
  // remotes: an inline destination still opens, and a named one fails as rclone explains.
  RcloneOptions ro{.program = program,
                   .destination = conn,
                   .config_path = f.bridge_config,
                   .on_error_line = [redact](std::string_view line) { WriteErr(redact(line) + "\n"); }};
  auto rc = Rclone::Start(ro);
  Error opened = rc.ok() ? OpenDestination(**rc, conn, f, known_hosts) : rc.error();
  if (opened) {
    if (IsServerFailure(opened)) AnswerFirstRequest(opened, redact);
    return Fatal(fmt::format("abriendo el remote {}: {}", RedactaRemote(conn), redact(opened.text())));
  }

  remoteproto::FdSource src(kStdin);
  remoteproto::FdSink sink(kStdout);
  remoteproto::BufferedReader in(src);
  remoteproto::BufferedWriter out(sink);
  Server server(**rc, redact);
  if (Error e = server.Serve(in, out)) return Fatal(fmt::format("protocolo: {}", e));
  return 0;
}

}  // namespace vel::sidecar
