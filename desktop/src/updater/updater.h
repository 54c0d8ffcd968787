// The desktop program's self-update: asks the update address for the newest release, downloads
// its package and verifies the package's signature against the public key built into the program,
// then writes it over the program file. Nothing is replaced unless the signature, its key id and
// the version check all pass.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "desktop/src/updater/manifest.h"
#include "desktop/src/updater/minisign.h"
#include "platform/durablefs.h"

namespace vel::updater {

struct Settings {
  // The https address of the update manifest.
  std::string endpoint;
  // The minisign public key file's text, in base64 (empty: this build cannot take updates).
  std::string public_key;
  // The version of the running program; only newer releases are offered.
  std::string current_version;
  // The program file that an update replaces.
  std::string target;
  // Certificates to trust in place of the system's store; only tests set it.
  std::string ca_file;
  size_t manifest_max_bytes = size_t{64} << 10;
  size_t package_max_bytes = size_t{256} << 20;
  // Where the new program file is written; null: the real file system.
  platform::FileSystem* fs = nullptr;
};

// A newer release named by the manifest.
struct Update {
  std::string version;
  std::string url;
  std::string signature;
  std::string notes;
};

// A downloaded package whose signature has been verified; only Updater::Download makes one.
class Package {
 public:
  const std::string& version() const { return version_; }
  const Bytes& data() const { return data_; }

 private:
  friend class Updater;
  Package(std::string version, Bytes data) : version_(std::move(version)), data_(std::move(data)) {}
  std::string version_;
  Bytes data_;
};

// The signer states in the trusted comment which release the package is, so that the unsigned
// manifest cannot pass an older signed package off as a newer version.
std::string TrustedCommentFor(std::string_view version);

// Safe to use from several threads at once.
class Updater {
 public:
  // Fails only on an unreadable current version. A missing or unreadable public key does not
  // stop the program: every check and download then fails with the reason.
  static Result<Updater> Create(Settings settings);

  // The release that the manifest names when it is newer than the running program; nullopt when
  // it is not.
  Result<std::optional<Update>> Check(const Context& ctx) const;
  // Downloads the update's package and verifies it (key id, signature, trusted comment, version).
  Result<Package> Download(const Context& ctx, const Update& update) const;
  // Writes the package beside the program file, syncs it and renames it over the program.
  Error Install(const Package& package) const;

  const Settings& settings() const { return settings_; }

 private:
  Updater(Settings settings, Result<PublicKey> key, Version current)
      : settings_(std::move(settings)), key_(std::move(key)), current_(current) {}

  Settings settings_;
  Result<PublicKey> key_;
  Version current_;
};

}  // namespace vel::updater
