/*
 * Builds the tray indicator with its menu, keeps its text lines current and watches the session
 * bus for a tray host. Create fills the menu before handing it to the indicator; a click then goes
 * from GTK's "activate" signal through OnActivate to the caller's callback, as the item's id. The
 * host watch works apart from the tray: its callbacks run from the main loop and set two flags,
 * which keep "no host" distinct from "not heard yet".
 */
#include "desktop/src/shell/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include "desktop/src/lib/app_config.h"
#include "desktop/src/lib/tray_status.h"
#include "desktop/src/shell/icon.h"

namespace vel::desktop::shell {
namespace {

constexpr const char* kItemIdKey = "velatra-item-id";
constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

}  // namespace

Result<std::unique_ptr<Tray>> Tray::Create(const std::string& icon_dir, OnItem on_item) {
  auto tray = std::make_unique<Tray>(std::move(on_item));
  tray->menu_ = RefSink(gtk_menu_new());
  GtkMenuShell* shell = GTK_MENU_SHELL(tray->menu_.get());

  tray->status_item_ = gtk_menu_item_new_with_label("");
  gtk_widget_set_name(tray->status_item_, "estado");
  gtk_widget_set_sensitive(tray->status_item_, FALSE);
  gtk_menu_shell_append(shell, tray->status_item_);
  tray->copy_item_ = gtk_menu_item_new_with_label("");
  gtk_widget_set_name(tray->copy_item_, "copia");
  gtk_widget_set_sensitive(tray->copy_item_, FALSE);
  // Keeps the show_all call below from revealing this line while it is empty; SetCopyText shows it
  // later.
  gtk_widget_set_no_show_all(tray->copy_item_, TRUE);
  gtk_menu_shell_append(shell, tray->copy_item_);
  gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
  for (const TrayItem& item : kTrayMenu) {
    // An entry without an id stands for a separator.
    if (item.id.empty()) {
      gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
      continue;
    }
    std::string text(item.text);
    GtkWidget* w = gtk_menu_item_new_with_label(text.c_str());
    std::string id(item.id);
    gtk_widget_set_name(w, id.c_str());
    // The widget gets its own copy, since `id` ends with this turn of the loop; g_free releases it
    // with the widget.
    g_object_set_data_full(G_OBJECT(w), kItemIdKey, g_strdup(id.c_str()), g_free);
    // The raw pointer stays valid when the unique_ptr is returned, because moving it does not move
    // the Tray.
    g_signal_connect(w, "activate", G_CALLBACK(OnActivate), tray.get());
    gtk_menu_shell_append(shell, w);
  }
  gtk_widget_show_all(tray->menu_.get());

  // The icon goes by its absolute file name rather than by name plus a theme path: tray hosts
  // take either, and the library's fallback to an XEmbed icon (no StatusNotifier host) reads past
  // the end of the icon theme's search path when it is given a theme path.
  std::string app_id(kAppId);
  std::string icon_file = IconFile(icon_dir);
  tray->indicator_.reset(
      app_indicator_new(app_id.c_str(), icon_file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  if (!tray->indicator_) return Error::New("no se pudo crear el icono de la bandeja");
  app_indicator_set_menu(tray->indicator_.get(), tray->menu());
  app_indicator_set_status(tray->indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
  // Needs the indicator and the status item, so it comes after both.
  tray->SetStatusText(std::string(kTrayTextAtStart));
  return tray;
}

Tray::~Tray() {
  // The menu's items point back at this object; keep them from firing while it goes away.
  if (menu_) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_.get()));
    for (GList* c = children; c != nullptr; c = c->next) {
      // Matches handlers by their data pointer; separators have none and are left as they are.
      g_signal_handlers_disconnect_by_data(c->data, this);
    }
    g_list_free(children);
  }
}

void Tray::SetStatusText(const std::string& text) {
  status_text_ = text;
  app_indicator_set_title(indicator_.get(), text.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(status_item_), text.c_str());
}

void Tray::SetCopyText(const std::string& text) {
  copy_text_ = text;
  gtk_menu_item_set_label(GTK_MENU_ITEM(copy_item_), text.c_str());
  gtk_widget_show(copy_item_);
}

std::string Tray::Title() const {
  const char* t = app_indicator_get_title(indicator_.get());
  return t != nullptr ? t : "";
}

void Tray::OnActivate(GtkMenuItem* item, gpointer self) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  // Hands the id to the callback given to Create, on the thread that runs GTK.
  if (id != nullptr) static_cast<Tray*>(self)->on_item_(id);
}

TrayHostWatch::TrayHostWatch() {
  // GDBus reports the first state too: if nobody owns the name, OnVanished is called, so `known_`
  // becomes true either way.
  watch_id_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kStatusNotifierWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, OnAppeared,
                               OnVanished, this, nullptr);
}

TrayHostWatch::~TrayHostWatch() { g_bus_unwatch_name(watch_id_); }

void TrayHostWatch::OnAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  auto* w = static_cast<TrayHostWatch*>(self);
  w->present_ = true;
  w->known_ = true;
}

void TrayHostWatch::OnVanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* w = static_cast<TrayHostWatch*>(self);
  w->present_ = false;
  w->known_ = true;
}

}  // namespace vel::desktop::shell
