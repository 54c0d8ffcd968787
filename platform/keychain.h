// The keychain of the user's desktop session: the Secret Service (GNOME Keyring, KWallet) on the
// session's D-Bus, through libsecret. A program without a session bus (a server, a service
// started before anyone logs in) has no keychain. Nothing here ever asks the user anything: a
// locked keychain is an error, never a prompt to unlock it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vel::platform {

// The session has no bus, so no keychain can be reached.
inline const Error kErrNoSessionBus = Error::New("no hay bus de sesión de D-Bus", ErrKind::kNotFound);
// The keychain answered, but its collection is locked (the session has not unlocked it).
inline const Error kErrKeychainLocked = Error::New("el llavero de la sesión está bloqueado", ErrKind::kPermission);
// No item of the keychain has the attributes asked for.
inline const Error kErrNoKeychainItem = Error::New("el llavero de la sesión no tiene esa clave", ErrKind::kNotFound);

// One secret of the keychain: the kind of secret and the attributes that find it.
struct KeychainItem {
  std::string schema;                             // e.g. "com.tolvenworks.velatra.KeyFile"
  std::map<std::string, std::string> attributes;  // all of them must match
  std::string label;                              // what a keyring manager shows
};

// Whether the session has a bus to look for a keychain on: DBUS_SESSION_BUS_ADDRESS, else the
// bus socket in XDG_RUNTIME_DIR. Nothing is started to get one.
bool HasSessionBus();

// Stores `secret` in the session's default collection under the item's attributes, replacing an
// item with the same attributes. kErrNoSessionBus, kErrKeychainLocked, or the service's error.
Error KeychainStore(const KeychainItem& item, std::string_view secret);
// The secret of the item. kErrNoSessionBus, kErrNoKeychainItem, kErrKeychainLocked when every
// matching item is locked, or the service's error.
Result<std::string> KeychainLookup(const KeychainItem& item);

}  // namespace vel::platform
