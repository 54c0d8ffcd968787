/*
 * Offers checking, downloading and installing as page commands, each run on a worker thread. The
 * steps build on each other through two members guarded by mu_: a check records the release in
 * found_, a download looks it up there and leaves its package in downloaded_, and an install
 * accepts only that package. Each path ends in one resolve or reject.
 */
#include "desktop/src/updater/commands.h"

#include "base/mutex.h"

namespace vel::updater {

using desktop::TextArg;

UpdaterCommands::UpdaterCommands(desktop::PageCommands& commands, Updater updater) : updater_(std::move(updater)) {
  commands.Add("update_check", [this](const json::Value&, const desktop::Reply& reply) {
    workers_.Start([this, reply](const Context& ctx) { CheckNow(ctx, reply); });
  });
  commands.Add("update_download", [this](const json::Value& args, const desktop::Reply& reply) {
    auto version = TextArg(args, "update_download", "version");
    // A bad argument is refused at once, without starting a worker.
    if (!version.ok()) return reply.reject(version.error().text());
    workers_.Start([this, v = *version, reply](const Context& ctx) { DownloadNow(ctx, v, reply); });
  });
  commands.Add("update_install", [this](const json::Value& args, const desktop::Reply& reply) {
    auto version = TextArg(args, "update_install", "version");
    if (!version.ok()) return reply.reject(version.error().text());
    workers_.Start([this, v = *version, reply](const Context&) { InstallNow(v, reply); });
  });
}

void UpdaterCommands::CheckNow(const Context& ctx, const desktop::Reply& reply) {
  auto found = updater_.Check(ctx);
  if (!found.ok()) return reply.reject(found.error().text());
  // No newer release is a normal outcome, answered with null rather than an error.
  if (!*found) return reply.resolve(nullptr);
  const Update& update = **found;
  json::Value answer = {{"version", update.version}};
  if (!update.notes.empty()) answer["notes"] = update.notes;
  {
    // Recorded before the reply, so a page that asks for the download straight away finds the
    // version.
    MutexLock lock(mu_);
    found_.insert_or_assign(update.version, update);
  }
  reply.resolve(answer);
}

void UpdaterCommands::DownloadNow(const Context& ctx, const std::string& version, const desktop::Reply& reply) {
  // Copied under the lock and used after it, so a long transfer does not block other commands.
  std::optional<Update> update;
  {
    MutexLock lock(mu_);
    if (auto it = found_.find(version); it != found_.end()) update = it->second;
  }
  if (!update)
    return reply.reject(fmt::format("updater: no se ha encontrado la versión {} en ninguna comprobación", version));
  auto package = updater_.Download(ctx, *update);
  if (!package.ok()) return reply.reject(package.error().text());
  {
    MutexLock lock(mu_);
    // One package is kept: after downloading 0.1.3 and then 0.1.4, installing 0.1.3 is refused. A
    // failed download leaves the earlier package in place.
    downloaded_ = std::move(*package);
  }
  reply.resolve(nullptr);
}

void UpdaterCommands::InstallNow(const std::string& version, const desktop::Reply& reply) {
  // Stays empty on success. The reply is sent from it after the lock is released.
  Error outcome;
  {
    // Held across the write, so that a download ending meanwhile cannot swap the package.
    MutexLock lock(mu_);
    if (!downloaded_ || downloaded_->version() != version) {
      outcome = Errorf("updater: la versión {} no está descargada", version);
    } else {
      outcome = updater_.Install(*downloaded_);
    }
  }
  if (outcome) return reply.reject(outcome.text());
  reply.resolve(nullptr);
}

}  // namespace vel::updater
