// velatra-ui: the desktop window and tray of Velatra.
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "desktop/src/lib/app_config.h"
#include "desktop/src/lib/page_files.h"
#include "desktop/src/shell/shell.h"
#include "desktop/src/updater/commands.h"
#include "desktop/src/updater/settings.h"
#include "platform/selfexec.h"

namespace {

// The restart after an update must start the new program file, not the image that runs now.
const std::string& kOwnProgram = vel::platform::SelfExecutablePath();

#ifdef VEL_DESKTOP_DEVTOOLS
constexpr bool kDeveloperTools = true;
#else
constexpr bool kDeveloperTools = false;
#endif

// The fatal start-up line, with the exit status of an aborted start.
int StartFailed(std::string_view cause) {
  fmt::print(stderr, "{}: {}\n", vel::desktop::kStartFailurePrefix, cause);
  return 101;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (!gtk_init_check(&argc, &argv)) return StartFailed("no se pudo abrir la pantalla");
  g_set_prgname(std::string(vel::desktop::kPackageName).c_str());
  g_set_application_name(std::string(vel::desktop::kProductName).c_str());
  bool restart = false;
  {
    vel::desktop::shell::Shell shell({.page = vel::desktop::EmbeddedPage(), .developer_tools = kDeveloperTools});
    auto updater = vel::updater::Updater::Create(vel::updater::BuiltInSettings());
    if (!updater.ok()) return StartFailed(updater.error().text());
    // Declared after the shell so that it goes first: its threads answer through the shell.
    vel::updater::UpdaterCommands updates(shell.commands(), std::move(*updater));
    if (vel::Error err = shell.Start()) return StartFailed(err.text());
    shell.Run();
    restart = shell.restart_requested();
  }
  if (!restart) return 0;
  vel::Error err = vel::platform::ExecProgram(kOwnProgram, args);
  return StartFailed(err.text());
}
