/*
 * Runs rclone as a child process and uses its remote-control server for storage operations. Start
 * passes the destination and fresh credentials in the child's environment, then waits until the
 * log thread has read the listening address from rclone's error stream. After that, Call carries
 * the JSON commands, while Read and Upload build their own requests for raw bytes; all of them go
 * through Prepare on the one handle in http_. The log thread and the callers share the address and
 * the last log line under mu_. Answers with a bad status become errors through Failure, and the
 * destructor kills the child before it joins the thread.
 */
#include "sidecar/rclone.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <chrono>

#include "base/mutex.h"
#include "base/timefmt.h"
#include "engine/api/remoteproto/remoteproto.h"
#include "platform/env.h"
#include "platform/fdio.h"
#include "platform/files.h"
#include "platform/http.h"
#include "sidecar/app.h"
#include "sidecar/failures.h"
#include "sidecar/httpclient.h"

namespace vel::sidecar {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(60);
// ReadLog takes what follows this text in the message as the server's address.
constexpr std::string_view kServing = "Serving remote control on http://";

std::string RandomToken() {
  uint8_t raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();  // no randomness: nothing is safe to do
  return HexEncode(raw);
}

std::string Fs() { return std::string(kDestRemote) + ":"; }

// rclone reads a remote's settings from variables named RCLONE_CONFIG_<NAME>_<OPTION>, with the
// name in capitals. Start uses this to define the destination without a configuration file.
std::string EnvPrefix() {
  std::string up;
  for (char c : kDestRemote) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "RCLONE_CONFIG_" + up + "_";
}

bool IsErrorLevel(std::string_view level) {
  return level == "error" || level == "critical" || level == "alert" || level == "emergency";
}

// Returning the full count tells curl that everything was taken; any other number makes it abort
// the transfer.
size_t AppendToString(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Collects a body into bytes, refusing more than the protocol carries.
size_t AppendToBytes(char* data, size_t size, size_t n, void* out) {
  auto* b = static_cast<Bytes*>(out);
  // Taking 0 bytes of a non-empty chunk makes curl stop with CURLE_WRITE_ERROR, which Read turns
  // into the "too large" error. The test comes before the insert, so the buffer never passes the
  // limit.
  if (b->size() + size * n > static_cast<size_t>(remoteproto::kMaxPayload)) return 0;
  b->insert(b->end(), data, data + size * n);
  return size * n;
}

// The handle, reset and set up for a request to `url` as `user`; the answer's body goes to
// `body` through `write`.
CURL* Prepare(platform::HttpHandle& http, const std::string& url, const std::string& user, const std::string& pass,
              curl_write_callback write, void* body) {
  // Drops the options of the previous request, among them pointers to header lists and forms that
  // were freed when that call returned.
  http.Reset();
  CURL* c = http.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, pass.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
  // curl keeps only this pointer, so the body object must live until Perform has returned.
  curl_easy_setopt(c, CURLOPT_WRITEDATA, body);
  return c;
}

// The key as a URL path: each element escaped, "/" kept between them.
std::string EscapePath(const std::string& key) {
  std::string out;
  // "a/b" becomes "/a/b": the leading slash is part of the result, and callers must not add one.
  for (const auto& part : Split(key, '/')) out += "/" + UrlEncode(part);
  return out;
}

// rclone's error answer: {"error": text, "status": code}.
Error AnswerError(long status, const std::string& body) {
  // Stands when the body is not a JSON object or has no "error" text.
  std::string text = fmt::format("rclone respondió {}", status);
  if (auto j = json::Parse(body); j.ok() && j->is_object()) {
    if (const json::Value* e = json::Find(*j, "error"); e != nullptr && e->is_string()) text = e->get<std::string>();
  }
  // A key below an object is missing too, though some back-ends say "not a directory".
  bool missing = status == 404 || text.find("not a directory") != std::string::npos;
  return Error::New(text, missing ? ErrKind::kNotFound : ErrKind::kOther);
}

}  // namespace

std::string RcloneProgram() {
  // A copy next to our own executable is preferred; the bare name leaves the search to the
  // system's path.
  std::string beside = platform::JoinPath(platform::ExecutableDir(), "rclone");
  return platform::Exists(beside) ? beside : "rclone";
}

Result<std::string> Obscure(const std::string& program, const std::string& clear) {
  // rclone reads one line: a line break would silently cut the password.
  if (clear.find_first_of("\r\n") != std::string::npos) {
    return Error::New("la contraseña no puede contener saltos de línea", ErrKind::kInvalid);
  }
  // The password goes through standard input, since arguments can be seen in the system's process
  // list.
  platform::SpawnOptions so{.argv = {program, "obscure", "-"},
                            .env = platform::CurrentEnvironment(),
                            .in = platform::Stdio::kPipe,
                            .out = platform::Stdio::kPipe,
                            .err = platform::Stdio::kNull};
  VEL_ASSIGN_OR_RETURN(auto proc, platform::Process::Spawn(so));
  {
    // The inner scope closes the pipe once the line is written, so the child also sees the end of
    // its input.
    platform::UniqueFd in = proc->TakeStdin();
    VEL_TRY(platform::WriteAll(in.get(), AsBytes(clear + "\n")));
  }
  platform::UniqueFd out = proc->TakeStdout();
  std::string text;
  char buf[512];
  // The output is read to its end before Wait, so the child cannot block on a full pipe while we
  // wait for it.
  for (;;) {
    VEL_ASSIGN_OR_RETURN(size_t n, platform::ReadSome(out.get(), buf, sizeof buf));
    if (n == 0) break;
    text.append(buf, n);
  }
  VEL_ASSIGN_OR_RETURN(platform::ExitStatus st, proc->Wait());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // An empty answer counts as a failure even with a good exit status, as it could not be used as a
  // password.
  if (!st.Success() || text.empty()) return Errorf("rclone obscure: {}", st.Text());
  return text;
}

Result<std::unique_ptr<Rclone>> Rclone::Start(const RcloneOptions& opts) {
  // Every early return below destroys this object, and its destructor ends whatever has been
  // started by then. It lives on the heap because the log thread keeps its address.
  auto r = std::unique_ptr<Rclone>(new Rclone());
  r->backend_ = InlineBackend(opts.destination);
  r->user_ = RandomToken();
  r->pass_ = RandomToken();

  std::vector<std::string> env = platform::CurrentEnvironment();
  // Inherited variables for the server or for a remote of our name are removed first, so only the
  // values set below reach the child.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("RCLONE_RC_") || e.starts_with(EnvPrefix()); });
  platform::SetEnv(env, "RCLONE_RC_USER", r->user_);
  platform::SetEnv(env, "RCLONE_RC_PASS", r->pass_);
  // The destination becomes the target of an alias remote, so every request can name the fixed
  // Fs() and the real string, which may hold a password, stays out of the command line.
  platform::SetEnv(env, EnvPrefix() + "TYPE", "alias");
  platform::SetEnv(env, EnvPrefix() + "REMOTE", opts.destination);
  if (!opts.config_path.empty()) platform::SetEnv(env, "RCLONE_CONFIG", opts.config_path);
  // rclone 1.60 takes the 501 that standard servers give for MLSD of a missing folder as a
  // failure, so a new destination folder could never be created; LIST works with every server.
  // A connection string that sets disable_mlsd itself still wins.
  platform::SetEnv(env, "RCLONE_FTP_DISABLE_MLSD", "true");

  // Port 0 lets the system choose a free one, which is why the address has to be read from the
  // log. ReadLog also relies on the JSON format and on a log level that lets the address line
  // through.
  platform::SpawnOptions so{
      .argv = {opts.program, "rcd", "--rc-addr", "127.0.0.1:0", "--rc-serve", "--use-json-log", "--log-level",
               "NOTICE"},
      .env = std::move(env),
      .in = platform::Stdio::kNull,
      .out = platform::Stdio::kNull,  // our standard output carries the protocol alone
      .err = platform::Stdio::kPipe,
      .die_with_parent = true,
  };
  auto proc = platform::Process::Spawn(so);
  if (!proc.ok()) return Wrap(proc.error(), "rclone");
  r->proc_ = std::move(proc).value();
  r->log_fd_ = r->proc_->TakeStderr();
  r->log_thread_ = std::thread([raw = r.get(), cb = opts.on_error_line] { raw->ReadLog(cb); });

  MutexLock lock(r->mu_);
  // Ends when the address is known, when the log closes because rclone has gone, or after the 60
  // seconds.
  bool ready =
      r->cv_.WaitFor(r->mu_, kStartLimit, [&]() VEL_REQUIRES(r->mu_) { return !r->address_.empty() || r->log_ended_; });
  // If the log ended, the last line is the best reason there is; on a timeout it would mislead.
  // Returning here releases the lock before `r` is destroyed, as `lock` was declared later, and
  // the log thread that the destructor joins needs that lock.
  if (r->address_.empty()) {
    std::string why = ready ? r->last_line_ : "no contesta";
    return Error::New(fmt::format("rclone rcd no arrancó: {}", why.empty() ? "terminó sin decir por qué" : why));
  }
  lock.Unlock();
  auto http = platform::HttpHandle::New();
  if (!http.ok()) return Wrap(http.error(), "rclone");
  r->http_ = std::move(http).value();
  return r;
}

// The order matters: the thread stops reading only when the child's end of the pipe closes, so a
// join before the kill would wait for good. proc_ is null when the spawn failed.
Rclone::~Rclone() {
  if (proc_) {
    (void)proc_->Kill();
    (void)proc_->Wait();
  }
  if (log_thread_.joinable()) log_thread_.join();
}

void Rclone::ReadLog(const std::function<void(std::string_view)>& on_error_line) {
  auto handle = [&](std::string_view line) {
    if (line.empty()) return;
    auto j = json::Parse(line);
    std::string level, msg, object, source;
    if (j.ok() && j->is_object()) {
      (void)json::Get(*j, "level", level);
      (void)json::Get(*j, "msg", msg);
      (void)json::Get(*j, "object", object);
      (void)json::Get(*j, "source", source);
    } else {
      // Not rclone's log: only a crash report is worth passing on.
      if (line.starts_with("panic") || line.starts_with("fatal error")) on_error_line(line);
      MutexLock lock(mu_);
      last_line_ = std::string(line);
      return;
    }
    {
      MutexLock lock(mu_);
      // Kept for every level, because Start reports it if rclone ends before it serves.
      last_line_ = msg;
      if (address_.empty() && msg.starts_with(kServing)) {
        std::string addr = msg.substr(kServing.size());
        if (!addr.empty() && addr.back() == '/') addr.pop_back();
        address_ = addr;
        cv_.NotifyAll();
      }
    }
    // The remote-control server's own lines repeat the errors that our answers carry already.
    if (!IsErrorLevel(level) || source.starts_with("rcserver/")) return;
    // Called on the log thread and without mu_, so the callback may take its time without holding
    // up Address.
    on_error_line(object.empty() ? "ERROR : " + msg : "ERROR : " + object + ": " + msg);
  };
  std::string pending;
  char buf[16384];
  for (;;) {
    auto n = platform::ReadSome(log_fd_.get(), buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    pending.append(buf, *n);
    // A read can end inside a line: after "ab" and then "c\nd", handle gets "abc" and "d" waits
    // for more.
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      handle(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  // A last line without a line break, typical of a process that dies, is handled before log_ended_
  // wakes Start, so last_line_ is already up to date.
  handle(pending);
  MutexLock lock(mu_);
  log_ended_ = true;
  cv_.NotifyAll();
}

std::string Rclone::Address() {
  MutexLock lock(mu_);
  return address_;
}

Result<json::Value> Rclone::Call(std::string_view method, const json::Value& params) {
  std::string url = fmt::format("http://{}/{}", Address(), method);
  std::string body = json::Encode(params);
  std::string answer;
  // Each request resets and reuses the same handle, so two requests must not run at the same time.
  CURL* c = Prepare(*http_, url, user_, pass_, AppendToString, &answer);
  platform::HttpHeaders headers;
  VEL_TRY(headers.Add("Content-Type: application/json"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // curl does not copy these bytes; `body` has to outlive Perform, and so do the headers.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  CURLcode rc = http_->Perform(Context::Background());
  if (rc != CURLE_OK) return Errorf("rclone: {}", curl_easy_strerror(rc));
  long status = http_->Status();
  if (status != 200) return Failure(status, answer);
  auto parsed = json::Parse(answer);
  if (!parsed.ok()) return Errorf("rclone: respuesta ilegible de {}", method);
  return parsed;
}

Result<std::vector<std::string>> Rclone::Backends() {
  VEL_ASSIGN_OR_RETURN(json::Value j, Call("config/providers", json::Value::object()));
  std::vector<std::string> names;
  if (const json::Value* list = json::Find(j, "providers"); list != nullptr && list->is_array()) {
    for (const auto& p : *list) {
      std::string prefix;
      // json::Get answers true on an error, so an entry without a readable prefix is passed over
      // rather than failing the call.
      if (!json::Get(p, "Prefix", prefix) && !prefix.empty()) names.push_back(prefix);
    }
  }
  return names;
}

Error Rclone::Failure(long status, const std::string& body) const {
  return ExplainFailure(backend_, AnswerError(status, body));
}

Error Rclone::Open() {
  // rclone's SFTP and SMB back-ends try every failed connection again, a refused password
  // included, up to ten times; a server that bans after five failures (fail2ban's default) would
  // then ban the user's address. Their first login goes without those retries, and any failure
  // but a refusal is tried again below with them. A named remote may be of either kind.
  if (backend_ == "sftp" || backend_ == "smb" || backend_.empty()) {
    // A refused login ends here after one attempt. A success or any other failure goes on to the
    // clear and the ordinary open below.
    auto once = Call("operations/fsinfo", json::Value{{"fs", Fs()}, {"_config", {{"LowLevelRetries", 1}}}});
    if (!once.ok() && once.error().Is(remoteproto::kErrAuthRefused)) return once.error();
    // rclone keeps an opened destination with the settings it was opened with: drop that one,
    // so that the requests of the run get the usual retries.
    auto cleared = Call("fscache/clear", json::Value::object());
    if (!cleared.ok()) return cleared.error();
  }
  auto info = Call("operations/fsinfo", json::Value{{"fs", Fs()}});
  return info.ok() ? Error() : info.error();
}

Result<int64_t> Rclone::Stat(const std::string& key) {
  json::Value params{{"fs", Fs()}, {"remote", key}, {"opt", {{"noMimeType", true}}}};
  VEL_ASSIGN_OR_RETURN(json::Value j, Call("operations/stat", params));
  const json::Value* item = json::Find(j, "item");
  bool is_dir = false;
  if (item != nullptr && item->is_object()) (void)json::Get(*item, "IsDir", is_dir);
  // A directory counts as not found, since keys name objects only.
  if (item == nullptr || !item->is_object() || is_dir) return Error::New("object not found", ErrKind::kNotFound);
  int64_t size = 0;
  VEL_TRY(json::Get(*item, "Size", size));
  return size;
}

// The range is an offset and a length: {100, 50} asks for "bytes=100-149", as HTTP counts the last
// byte in. The length must be at least 1.
Result<Bytes> Rclone::Read(const std::string& key, std::optional<std::pair<int64_t, int64_t>> range) {
  std::string url = fmt::format("http://{}/{}{}", Address(), UrlEncode("[" + Fs() + "]"), EscapePath(key));
  Bytes data;
  CURL* c = Prepare(*http_, url, user_, pass_, AppendToBytes, &data);
  platform::HttpHeaders headers;
  if (range) VEL_TRY(headers.Add(fmt::format("Range: bytes={}-{}", range->first, range->first + range->second - 1)));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  CURLcode rc = http_->Perform(Context::Background());
  // The size passed on is what had been collected when the limit was hit, not the size of the
  // object.
  if (rc == CURLE_WRITE_ERROR) return remoteproto::PayloadTooLarge(static_cast<int64_t>(data.size()));
  if (rc != CURLE_OK) return Errorf("rclone: {}", curl_easy_strerror(rc));
  long status = http_->Status();
  // 206 is the answer to a range. With any other status `data` holds rclone's error text instead
  // of the object.
  if (status != 200 && status != 206) return Failure(status, std::string(AsText(data)));
  return data;
}

Error Rclone::Upload(const std::string& key, ByteView data) {
  // "a/b/c.txt" is split into the folder "a/b", sent in the URL, and the file name "c.txt", sent
  // in the form. A key without a slash goes to the root.
  size_t slash = key.rfind('/');
  std::string dir = slash == std::string::npos ? "" : key.substr(0, slash);
  std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
  std::string url =
      fmt::format("http://{}/operations/uploadfile?fs={}&remote={}", Address(), UrlEncode(Fs()), UrlEncode(dir));
  std::string answer;
  CURL* c = Prepare(*http_, url, user_, pass_, AppendToString, &answer);
  // Freed when the function returns, after Perform has used it.
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(curl_mime_init(c), &curl_mime_free);
  curl_mimepart* part = curl_mime_addpart(mime.get());
  curl_mime_name(part, "file0");
  curl_mime_filename(part, name.c_str());
  curl_mime_data(part, reinterpret_cast<const char*>(data.data()), data.size());
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  // Backslash escapes, which rclone reads back, instead of turning a quote into "%22".
  curl_easy_setopt(c, CURLOPT_MIME_OPTIONS, static_cast<long>(CURLMIMEOPT_FORMESCAPE));
  CURLcode rc = http_->Perform(Context::Background());
  if (rc != CURLE_OK) return Errorf("rclone: {}", curl_easy_strerror(rc));
  long status = http_->Status();
  return status == 200 ? Error() : Failure(status, answer);
}

Result<std::vector<RcloneEntry>> Rclone::List(const std::string& dir) {
  json::Value params{
      {"fs", Fs()}, {"remote", dir}, {"opt", {{"recurse", true}, {"filesOnly", true}, {"noMimeType", true}}}};
  VEL_ASSIGN_OR_RETURN(json::Value j, Call("operations/list", params));
  std::vector<RcloneEntry> out;
  const json::Value* list = json::Find(j, "list");
  // An answer without a list is treated as an empty folder, not as an error.
  if (list == nullptr || !list->is_array()) return out;
  out.reserve(list->size());
  for (const auto& item : *list) {
    RcloneEntry e;
    std::string mod;
    bool is_dir = false;
    // A field of the wrong type fails the whole listing, so a caller never takes a shortened one
    // for complete.
    VEL_TRY(json::Get(item, "Path", e.path));
    VEL_TRY(json::Get(item, "Size", e.size));
    VEL_TRY(json::Get(item, "ModTime", mod));
    VEL_TRY(json::Get(item, "IsDir", is_dir));
    if (is_dir) continue;
    // A time that cannot be parsed leaves mtime at its default and keeps the entry.
    if (auto t = ParseRFC3339(mod); t.ok()) e.mtime = UnixSeconds(*t);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vel::sidecar
