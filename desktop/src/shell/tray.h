// The tray indicator (StatusNotifierItem through libayatana-appindicator) and its menu. An
// indicator has no tooltip, so the status text is its title and the menu's first, disabled line.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/src/shell/gobject_ptr.h"

struct _AppIndicator;

namespace vel::desktop::shell {

class Tray {
 public:
  // What the menu's items do, by item id ("abrir", "copiar", "salir").
  using OnItem = std::function<void(std::string_view id)>;

  // `icon_dir` holds the icon file (see WriteIconFile).
  static Result<std::unique_ptr<Tray>> Create(const std::string& icon_dir, OnItem on_item);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Shows `text` as the indicator's title and as the menu's first line. Window thread only.
  void SetStatusText(const std::string& text);
  const std::string& status_text() const { return status_text_; }
  // Shows what "Copiar ahora" is doing or came to, as the menu's second line (hidden until the
  // first pass). Window thread only.
  void SetCopyText(const std::string& text);
  const std::string& copy_text() const { return copy_text_; }
  // The title that the indicator publishes to the tray host.
  std::string Title() const;

  GtkMenu* menu() const { return GTK_MENU(menu_.get()); }

  // Use Create.
  explicit Tray(OnItem on_item) : on_item_(std::move(on_item)) {}

 private:
  static void OnActivate(GtkMenuItem* item, gpointer self);

  OnItem on_item_;
  std::string status_text_;
  std::string copy_text_;
  GObjectPtr<GtkWidget> menu_;
  GtkWidget* status_item_ = nullptr;  // owned by the menu
  GtkWidget* copy_item_ = nullptr;    // owned by the menu
  GObjectPtr<_AppIndicator> indicator_;
};

// Whether a tray host (a StatusNotifier watcher on the session bus) is running now; followed for
// as long as the object lives.
class TrayHostWatch {
 public:
  TrayHostWatch();
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  bool present() const { return present_; }
  // False until the bus has answered once.
  bool known() const { return known_; }

 private:
  static void OnAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void OnVanished(GDBusConnection*, const gchar*, gpointer self);
  unsigned watch_id_ = 0;
  bool present_ = false;
  bool known_ = false;
};

}  // namespace vel::desktop::shell
