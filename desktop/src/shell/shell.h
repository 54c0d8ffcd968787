// The desktop program as a whole: the window with the page, the tray indicator with its menu and
// status line, the page's native commands, and the threads that talk to the service.
#pragma once

#include <glib.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/src/lib/copy_now.h"
#include "desktop/src/lib/page_commands.h"
#include "desktop/src/lib/page_files.h"
#include "desktop/src/lib/workers.h"
#include "desktop/src/shell/main_queue.h"
#include "desktop/src/shell/native_commands.h"
#include "desktop/src/shell/tray.h"
#include "desktop/src/shell/window.h"

namespace vel::desktop::shell {

struct ShellOptions {
  std::span<const PageFile> page;
  bool developer_tools = false;
  // Where the program's few lines for the user go (standard error in the program).
  std::function<void(std::string_view line)> print_line;
  // How "Copiar ahora" follows each job's run.
  CopyPace copy_pace;
};

class Shell {
 public:
  explicit Shell(ShellOptions opts);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The page's commands; more may be added before Start (the updater's, for one).
  PageCommands& commands() { return commands_; }

  // Creates the window and, when its icon can be provided, the tray indicator and the status
  // thread. GTK must be initialised.
  Error Start();
  // Runs the event loop until the program is to end.
  void Run();
  // Ends the event loop so that the program starts afresh (after an update, say).
  void RequestRestart();
  bool restart_requested() const { return restart_requested_; }

  // For tests.
  MainWindow* window() const { return window_.get(); }
  Tray* tray() const { return tray_.get(); }
  const TrayHostWatch& tray_host() const { return tray_host_; }
  bool quit_requested() const { return quit_requested_; }
  bool CopyInProgress() const { return copying_; }
  void ActivateTrayItem(std::string_view id) { OnTrayItem(id); }

 private:
  void OnTrayItem(std::string_view id);
  void OnWindowClose();
  void StartStatusThread();
  void CopyNow();
  void ShowCopyNews(const CopyNews& news);
  void Quit();

  ShellOptions opts_;
  std::unique_ptr<GMainLoop, void (*)(GMainLoop*)> loop_;
  bool quit_requested_ = false;
  bool restart_requested_ = false;
  bool copying_ = false;  // a "Copiar ahora" pass is under way (window thread only)
  MainQueue queue_;
  PageCommands commands_;
  TrayHostWatch tray_host_;
  std::unique_ptr<NativeCommands> native_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<MainWindow> window_;
  // Declared last so that it goes first: its threads post to the objects above until joined,
  // and what they posted is dropped once the queue has gone.
  Workers workers_;
};

}  // namespace vel::desktop::shell
