// The page's update commands, run off the window's thread:
//   update_check {}                -> {version, notes?} of a newer release, or null
//   update_download {version}      -> null once that release's package is downloaded and verified
//   update_install {version}       -> null once the verified package has replaced the program
// The page then asks for the restart (process_restart).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "desktop/src/lib/page_commands.h"
#include "desktop/src/lib/workers.h"
#include "desktop/src/updater/updater.h"

namespace vel::updater {

class UpdaterCommands {
 public:
  // Registers the commands; they stay valid while this object lives.
  UpdaterCommands(desktop::PageCommands& commands, Updater updater);
  ~UpdaterCommands() = default;  // cancels running transfers and waits for them
  UpdaterCommands(const UpdaterCommands&) = delete;
  UpdaterCommands& operator=(const UpdaterCommands&) = delete;

 private:
  void CheckNow(const Context& ctx, const desktop::Reply& reply);
  void DownloadNow(const Context& ctx, const std::string& version, const desktop::Reply& reply);
  void InstallNow(const std::string& version, const desktop::Reply& reply);

  const Updater updater_;
  Mutex mu_;
  // Releases that checks found, by version: a later check must not take away one being installed.
  std::map<std::string, Update, std::less<>> found_ VEL_GUARDED_BY(mu_);
  std::optional<Package> downloaded_ VEL_GUARDED_BY(mu_);
  // Last member: its threads use the members above until it has joined them.
  desktop::Workers workers_;
};

}  // namespace vel::updater
