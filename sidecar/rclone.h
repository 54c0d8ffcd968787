// rclone as the bridge's storage library: a supervised `rclone rcd` child on a random loopback
// port with random remote-control credentials, reached over HTTP. The destination reaches rclone
// only through the child's environment, as an alias remote, so no secret and no connection
// string appears on a command line or in a URL. The child never writes on our standard output,
// dies with us, and only its error-level log lines reach our standard error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/process.h"

namespace vel::platform {
class HttpHandle;
}  // namespace vel::platform

namespace vel::sidecar {

// The name of the alias remote that stands for the destination inside rclone.
inline constexpr std::string_view kDestRemote = "velatradest";

// The rclone program: "rclone" next to the running executable when there is one, else from PATH.
std::string RcloneProgram();

// rclone's obscured form of `clear`, made by `rclone obscure -` reading it from standard input.
Result<std::string> Obscure(const std::string& program, const std::string& clear);

struct RcloneOptions {
  std::string program;
  std::string destination;  // the connection string the alias remote stands for
  std::string config_path;  // rclone's configuration file for named remotes; "" = rclone's default
  // Receives each error-level log line of rclone, already formatted.
  std::function<void(std::string_view)> on_error_line;
};

// One listed object.
struct RcloneEntry {
  std::string path;  // relative to the destination's root
  int64_t size = 0;
  int64_t mtime = 0;  // Unix seconds
};

// What the request server needs of the storage library. Missing objects and folders are errors
// of kind ErrKind::kNotFound.
class Destination {
 public:
  virtual ~Destination() = default;
  // The object's size; a missing object, or a key below an object, is not found.
  virtual Result<int64_t> Stat(const std::string& key) = 0;
  // The object's bytes `off` .. `off + len - 1` (range given as {off, len}), or all of them.
  virtual Result<Bytes> Read(const std::string& key, std::optional<std::pair<int64_t, int64_t>> range) = 0;
  // `key` must be one that ValidKey (server.h) accepts.
  virtual Error Upload(const std::string& key, ByteView data) = 0;
  // Every object below `dir` ("" = the root), recursively; a missing folder is not found.
  virtual Result<std::vector<RcloneEntry>> List(const std::string& dir) = 0;
};

class Rclone final : public Destination {
 public:
  static Result<std::unique_ptr<Rclone>> Start(const RcloneOptions& opts);
  ~Rclone();
  Rclone(const Rclone&) = delete;
  Rclone& operator=(const Rclone&) = delete;

  // The storage services this rclone has back-ends for.
  Result<std::vector<std::string>> Backends();
  // Opens the destination (connects, checks the credentials where the back-end does). A login
  // that the server refuses is tried once and fails with remoteproto::kErrAuthRefused.
  Error Open();
  Result<int64_t> Stat(const std::string& key) override;
  Result<Bytes> Read(const std::string& key, std::optional<std::pair<int64_t, int64_t>> range) override;
  Error Upload(const std::string& key, ByteView data) override;
  Result<std::vector<RcloneEntry>> List(const std::string& dir) override;

  int pid() const { return proc_->pid(); }

 private:
  Rclone() = default;
  void ReadLog(const std::function<void(std::string_view)>& on_error_line);
  // Where the child serves ("127.0.0.1:port"), known once Start has returned.
  std::string Address();
  Result<json::Value> Call(std::string_view method, const json::Value& params);
  // rclone's answer with a status other than success, as the user reads it.
  Error Failure(long status, const std::string& body) const;

  std::unique_ptr<platform::Process> proc_;
  platform::UniqueFd log_fd_;
  std::thread log_thread_;
  Mutex mu_;
  CondVar cv_;
  std::string address_ VEL_GUARDED_BY(mu_);  // "127.0.0.1:port" once the child serves
  bool log_ended_ VEL_GUARDED_BY(mu_) = false;
  std::string last_line_ VEL_GUARDED_BY(mu_);
  std::string backend_;  // of an inline destination; "" for a named remote
  std::string user_, pass_;
  std::unique_ptr<platform::HttpHandle> http_;
};

}  // namespace vel::sidecar
