// Desktop notifications through the session bus's notification service
// (org.freedesktop.Notifications, which GNOME, KDE and the other desktops run).
#pragma once

#include <string>

namespace vel::desktop::shell {

// Shows `body` under `summary` as a notification. Sent and not waited for: without a
// notification service, or without a session bus, nothing is shown and nothing fails.
void Notify(const std::string& summary, const std::string& body);

}  // namespace vel::desktop::shell
