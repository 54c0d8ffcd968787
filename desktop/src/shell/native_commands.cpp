/*
 * Registers the page's native commands and answers each through its Reply. The clipboard, version
 * and restart commands answer within the call; the folder picker answers later, from the dialog's
 * response signal. Until then picker_ holds the dialog and picker_reply_ the pending answer, and a
 * set picker_ also marks that a picker is open.
 */
#include "desktop/src/shell/native_commands.h"

#include "base/strings.h"
#include "desktop/src/lib/app_config.h"

namespace vel::desktop::shell {

NativeCommands::NativeCommands(PageCommands& commands, NativeHooks hooks) : hooks_(std::move(hooks)) {
  commands.Add("clipboard_write_text", [](const json::Value& args, const Reply& reply) {
    auto text = TextArg(args, "clipboard_write_text", "text");
    if (!text.ok()) return reply.reject(text.error().text());
    // The length is passed, so the text need not end in a zero byte.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text->data(), static_cast<gint>(text->size()));
    reply.resolve(nullptr);
  });
  commands.Add("dialog_pick_folder", [this](const json::Value& args, const Reply& reply) { PickFolder(args, reply); });
  commands.Add("app_version", [](const json::Value&, const Reply& reply) { reply.resolve(std::string(kVersion)); });
  commands.Add("process_restart", [this](const json::Value&, const Reply& reply) {
    // Answered before the restart is requested, since that ends the event loop.
    reply.resolve(nullptr);
    hooks_.request_restart();
  });
}

NativeCommands::~NativeCommands() {
  // The signal carries a plain pointer to this object, so it must not fire after destruction.
  if (picker_) g_signal_handlers_disconnect_by_data(picker_.get(), this);
}

void NativeCommands::PickFolder(const json::Value& args, const Reply& reply) {
  auto title = OptionalTextArg(args, "dialog_pick_folder", "title");
  if (!title.ok()) return reply.reject(title.error().text());
  // One picker at a time, as a second would overwrite the reply still owed to the first.
  if (picker_) return reply.reject("ya hay un selector de carpetas abierto");
  std::string heading = title->value_or("Elegir carpeta");
  picker_.reset(gtk_file_chooser_native_new(heading.c_str(), hooks_.parent(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                            "_Elegir", "_Cancelar"));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(picker_.get()), TRUE);
  picker_reply_ = reply;
  g_signal_connect(picker_.get(), "response", G_CALLBACK(OnPickerResponse), this);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(picker_.get()));
}

void NativeCommands::OnPickerResponse(GtkNativeDialog* dialog, gint response, gpointer self) {
  auto* cmds = static_cast<NativeCommands*>(self);
  // Moved out to a local, so the answer no longer depends on the member once another picker may
  // open.
  Reply reply = std::move(cmds->picker_reply_);
  json::Value result;  // null: nothing chosen
  std::string error;
  if (response == GTK_RESPONSE_ACCEPT) {
    char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (chosen != nullptr) {
      std::string path(chosen);
      g_free(chosen);
      // The page and the service speak UTF-8; a name in another encoding cannot reach them intact.
      if (IsValidUTF8(path)) {
        result = path;
      } else {
        error = "el nombre de la carpeta elegida no es UTF-8 válido";
      }
    }
  }
  g_signal_handlers_disconnect_by_data(dialog, self);
  // The dialog may not go away inside its own signal; the last reference goes at the next turn.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE, [](gpointer) { return G_SOURCE_REMOVE; }, cmds->picker_.release(), g_object_unref);
  // Answered after picker_ has been released, so a new request made in response is not refused as
  // already open.
  if (error.empty()) {
    reply.resolve(result);
  } else {
    reply.reject(error);
  }
}

}  // namespace vel::desktop::shell
