// The object store of the destinations reached through the bridge program: each store runs its
// own bridge child, checks it with a ping, and then sends one request at a time over the child's
// standard input and reads the answer from its standard output. A child that dies is restarted
// a bounded number of times over the store's life.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "engine/api/remoteproto/remoteproto.h"
#include "engine/internal/remote/child.h"
#include "engine/internal/store/store.h"
#include "platform/fdio.h"

namespace vel::remote {

using remoteproto::kOAuthSecretEnv;
using remoteproto::kPassEnv;
using remoteproto::kRemoteEnv;

// How long a child may go without any progress on a request before it counts as hung.
inline constexpr std::chrono::milliseconds kDefaultIdleLimit = std::chrono::minutes(30);

struct Options {
  std::string Sidecar;   // the bridge program; without a folder, looked up in PATH
  std::string Remote;    // connection string; when set, the simple form is not passed
  std::string Protocol;  // simple form: the storage service
  std::string Host;      // simple form: server, or the URL for WebDAV
  int Port = 0;          // 0 or less: the service's default, not passed
  std::string User;
  std::string Pass;  // only in the child's environment
  std::string Path;
  std::string DriveID;
  std::string DriveType;
  std::string OAuthClientID;
  std::string OAuthClientSecret;  // only in the child's environment
  std::string BridgeConfig;
  int MaxRestarts = 0;  // over the store's whole life; 0 or less means 3
  Logger Log;           // notices ("sidecar: ...", restarts, broken conversations); may
                        // be called from the child's error-stream thread
  // A request, the start-up ping included, whose child neither reads nor answers for this
  // long counts as a broken conversation. Zero means kDefaultIdleLimit.
  std::chrono::milliseconds IdleLimit{0};
};

// The child's arguments after the program path, in their fixed order.
std::vector<std::string> BridgeArgs(const Options& opts);
// The child's environment: `base` with the two secrets set, or removed when they are empty.
std::vector<std::string> BridgeEnv(const Options& opts, std::vector<std::string> base);

class Store;

// Checks the options, starts the child and pings it. `ctx` can cancel the start-up.
Result<std::unique_ptr<Store>> New(Options opts, const Context& ctx = Context::Background());

class Store final : public store::Store, public store::InfoLister {
 public:
  ~Store() override;

  Result<bool> Exists(const Context& ctx, const std::string& key) override;
  Result<Bytes> Get(const Context& ctx, const std::string& key) override;
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override;
  Error Put(const Context& ctx, const std::string& key, ByteView data) override;
  store::InfoLister* AsInfoLister() override { return this; }
  Result<std::vector<store::ObjectInfo>> ListInfo(const Context& ctx, const std::string& prefix) override;

  // Ends the child: closes its input, kills it and waits for it. Later operations fail.
  // Always succeeds.
  Error Close();

  // The running child's process id, or -1 (for tests that look at the child).
  int ChildPid();

 private:
  friend Result<std::unique_ptr<Store>> New(Options opts, const Context& ctx);
  struct Answer {
    remoteproto::Response resp;
    Bytes payload;
  };

  Store(Options opts, platform::Waker waker) : opts_(std::move(opts)), waker_(std::move(waker)) {}
  Result<Answer> Call(const Context& ctx, remoteproto::Request req, ByteView payload);
  Result<Answer> CallLocked(const Context& ctx, remoteproto::Request req, ByteView payload) VEL_REQUIRES(mu_);
  Error Start(const Context& ctx) VEL_REQUIRES(mu_);
  Result<remoteproto::Response> Exchange(remoteproto::Request& req, ByteView payload) VEL_REQUIRES(mu_);
  Error Interrupted(const Context& ctx, const Error& cause) VEL_REQUIRES(mu_);
  void Kill() VEL_REQUIRES(mu_);
  template <class Page>
  Error ListPages(const Context& ctx, const std::string& op, const std::string& prefix, Page on_page);

  Options opts_;
  platform::Waker waker_;  // set by the current call's cancellation, wakes waits on the child
  Mutex mu_;               // one request at a time, restarts and waits included
  std::unique_ptr<Child> child_ VEL_GUARDED_BY(mu_);
  int64_t next_id_ VEL_GUARDED_BY(mu_) = 0;
  int restarts_ VEL_GUARDED_BY(mu_) = 0;
  std::shared_ptr<StderrTail> last_stderr_ VEL_GUARDED_BY(mu_);
  bool closed_ VEL_GUARDED_BY(mu_) = false;
  // Once the server has refused the login, every later call fails with that refusal at once: the
  // same user and password are never sent again.
  Error refused_ VEL_GUARDED_BY(mu_);
};

}  // namespace vel::remote
