#include "desktop/src/shell/notify.h"

#include <gio/gio.h>

namespace vel::desktop::shell {

void Notify(const std::string& summary, const std::string& body) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout).
  GVariant* args =
      g_variant_new("(susssasa{sv}i)", "Velatra", 0u, "", summary.c_str(), body.c_str(), nullptr, nullptr, -1);
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        // The answer (the notification's id) and any failure are of no use here.
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (answer != nullptr) g_variant_unref(answer);
      },
      nullptr);
  g_object_unref(bus);
}

}  // namespace vel::desktop::shell
