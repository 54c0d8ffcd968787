#include "desktop/src/updater/updater.h"

#include "desktop/src/updater/fetch.h"
#include "platform/durablefs.h"

namespace vel::updater {
namespace {

// An executable that every user may run, as the program file it replaces.
constexpr mode_t kProgramMode = 0755;

}  // namespace

std::string TrustedCommentFor(std::string_view version) { return fmt::format("velatra-ui {}", version); }

Result<Updater> Updater::Create(Settings settings) {
  VEL_ASSIGN_OR_RETURN(Version current, ParseVersion(settings.current_version));
  Result<PublicKey> key = settings.public_key.empty()
                              ? Error::New("updater: esta compilación no lleva la clave pública de las actualizaciones")
                              : ParsePublicKeyBase64(settings.public_key);
  return Updater(std::move(settings), std::move(key), current);
}

Result<std::optional<Update>> Updater::Check(const Context& ctx) const {
  VEL_TRY(key_.error());
  VEL_ASSIGN_OR_RETURN(
      Bytes body,
      FetchHttps(ctx, settings_.endpoint, {.ca_file = settings_.ca_file, .max_bytes = settings_.manifest_max_bytes}));
  VEL_ASSIGN_OR_RETURN(Manifest m, ParseManifest(AsText(body)));
  VEL_ASSIGN_OR_RETURN(Version offered, ParseVersion(m.version));
  if (offered <= current_) return std::optional<Update>();
  return std::optional<Update>(Update{m.version, m.url, m.signature, m.notes});
}

Result<Package> Updater::Download(const Context& ctx, const Update& update) const {
  VEL_ASSIGN_OR_RETURN(PublicKey key, key_);
  VEL_ASSIGN_OR_RETURN(Version offered, ParseVersion(update.version));
  if (offered <= current_) {
    return Errorf("updater: la versión {} no es posterior a la instalada ({})", update.version,
                  settings_.current_version);
  }
  VEL_ASSIGN_OR_RETURN(Signature sig, ParseSignature(update.signature));
  VEL_ASSIGN_OR_RETURN(
      Bytes data,
      FetchHttps(ctx, update.url, {.ca_file = settings_.ca_file, .max_bytes = settings_.package_max_bytes}));
  VEL_TRY(Verify(key, sig, data));
  if (sig.trusted_comment != TrustedCommentFor(update.version)) {
    return Errorf("updater: el paquete firmado es {} y el manifiesto anuncia la versión {}", Quote(sig.trusted_comment),
                  update.version);
  }
  return Package(update.version, std::move(data));
}

// The new program file is written under a temporary name in the program's own folder (so that
// the rename stays on one file system and is atomic), synced, and renamed over the old one: a
// crash leaves either the old program or the new one, whole. The temporary file goes on failure.
Error Updater::Install(const Package& package) const {
  if (Error e =
          platform::WriteFileAtomic(platform::OrReal(settings_.fs), settings_.target, package.data(), kProgramMode)) {
    return Wrap(e, "updater: no se pudo instalar la versión {}", package.version());
  }
  return {};
}

}  // namespace vel::updater
