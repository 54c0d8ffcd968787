// The native side of what the page may ask beyond the service: the clipboard (write only), the
// folder picker, the program's version and its restart. Everything runs on the window's thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "desktop/src/lib/page_commands.h"
#include "desktop/src/shell/gobject_ptr.h"

namespace vel::desktop::shell {

struct NativeHooks {
  std::function<GtkWindow*()> parent;     // the window a picker belongs to
  std::function<void()> request_restart;  // ends the event loop and starts the program afresh
};

// Registers clipboard_write_text {text}, dialog_pick_folder {title?} (the chosen folder, or null
// when the user cancels), app_version and process_restart.
class NativeCommands {
 public:
  NativeCommands(PageCommands& commands, NativeHooks hooks);
  ~NativeCommands();
  NativeCommands(const NativeCommands&) = delete;
  NativeCommands& operator=(const NativeCommands&) = delete;

 private:
  void PickFolder(const json::Value& args, const Reply& reply);
  static void OnPickerResponse(GtkNativeDialog* dialog, gint response, gpointer self);

  NativeHooks hooks_;
  // The one open picker and the page message it answers.
  GObjectPtr<GtkFileChooserNative> picker_;
  Reply picker_reply_;
};

}  // namespace vel::desktop::shell
