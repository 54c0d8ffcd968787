// The process environment and the user's folders.
#pragma once

#include <optional>
#include <string>

namespace vel::platform {

// The value of an environment variable, or "" when unset.
std::string Getenv(const char* name);
// The value of an environment variable, or nullopt when unset (set but empty gives "").
std::optional<std::string> GetenvIfSet(const char* name);
// Sets an environment variable of this process (for the children it starts). Not safe while
// other threads read the environment: call it at start, before threads start.
void SetProcessEnv(const char* name, const std::string& value);
// The home folder: $HOME, else the password database's entry; "" when unknown.
std::string HomeDir();
// The login name: $USERNAME, else $USER, else the password database's entry.
std::string UserName();
// The user's configuration folder: $XDG_CONFIG_HOME, else ~/.config; "" when unknown.
std::string ConfigDir();
// The user's data folder: $XDG_DATA_HOME, else ~/.local/share; "" when unknown.
std::string DataDir();
// The user's cache folder: $XDG_CACHE_HOME, else ~/.cache; "" when unknown.
std::string CacheDir();
// The folder of the running executable (/proc/self/exe).
std::string ExecutableDir();
// This machine's network name; "" when unknown.
std::string HostName();

}  // namespace vel::platform
