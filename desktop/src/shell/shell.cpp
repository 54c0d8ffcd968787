#include "desktop/src/shell/shell.h"

#include <chrono>

#include "desktop/src/lib/app_config.h"
#include "desktop/src/lib/tray_status.h"
#include "desktop/src/shell/icon.h"
#include "desktop/src/shell/notify.h"
#include "platform/env.h"
#include "platform/files.h"

namespace vel::desktop::shell {
namespace {

constexpr std::chrono::seconds kStatusInterval{15};

std::string AppFolder(const std::string& base) { return platform::JoinPath(base.empty() ? "." : base, kAppId); }

std::string CacheBase() {
  std::string v = platform::Getenv("XDG_CACHE_HOME");
  if (!v.empty()) return v;
  std::string home = platform::HomeDir();
  return home.empty() ? std::string() : platform::JoinPath(home, ".cache");
}

}  // namespace

Shell::Shell(ShellOptions opts) : opts_(std::move(opts)), loop_(g_main_loop_new(nullptr, FALSE), g_main_loop_unref) {
  if (!opts_.print_line) {
    opts_.print_line = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };
  }
  AddServiceCommands(commands_, [this](std::function<void(const Context&)> work) { workers_.Start(std::move(work)); });
}

Shell::~Shell() = default;

Error Shell::Start() {
  native_ = std::make_unique<NativeCommands>(commands_,
                                             NativeHooks{
                                                 .parent = [this] { return window_ ? window_->window() : nullptr; },
                                                 .request_restart = [this] { RequestRestart(); },
                                             });
  std::string data_dir = AppFolder(platform::DataDir());
  window_ = std::make_unique<MainWindow>(WindowOptions{.page = opts_.page,
                                                       .data_dir = data_dir,
                                                       .cache_dir = AppFolder(CacheBase()),
                                                       .developer_tools = opts_.developer_tools},
                                         commands_, queue_, [this] { OnWindowClose(); });

  std::string icon_dir = platform::JoinPath(data_dir, "icons");
  if (WriteIconFile(icon_dir)) {
    opts_.print_line(kNoTrayLine);
    return {};
  }
  VEL_ASSIGN_OR_RETURN(tray_, Tray::Create(icon_dir, [this](std::string_view id) { OnTrayItem(id); }));
  StartStatusThread();
  return {};
}

void Shell::Run() {
  if (!quit_requested_) g_main_loop_run(loop_.get());
}

void Shell::RequestRestart() {
  restart_requested_ = true;
  Quit();
}

void Shell::Quit() {
  quit_requested_ = true;
  g_main_loop_quit(loop_.get());
}

void Shell::OnTrayItem(std::string_view id) {
  if (id == "abrir") {
    if (window_) window_->Present();
  } else if (id == "copiar") {
    CopyNow();
  } else if (id == "salir") {
    if (window_) window_->Hide();
  }
}

void Shell::OnWindowClose() {
  // Hidden, the window can come back only through the tray; with no tray to show it (no icon,
  // or no tray host on the desktop) closing it ends the program. The service keeps running.
  if (tray_ && tray_host_.present()) {
    window_->Hide();
  } else {
    Quit();
  }
}

void Shell::StartStatusThread() {
  workers_.Start([this](const Context& ctx) {
    do {
      std::string text = FetchTrayText(PipeCall(ctx));
      if (ctx.Done()) return;
      queue_.Post([this, text] { tray_->SetStatusText(text); });
    } while (!ctx.Sleep(kStatusInterval));
  });
}

// One pass at a time: a second "Copiar ahora" during a pass would only ask for the same jobs
// again, and the pass already runs them all.
void Shell::CopyNow() {
  if (copying_) {
    ShowCopyNews({"Copiar ahora: ya está en marcha, las copias van una tras otra", false});
    return;
  }
  copying_ = true;
  workers_.Start([this](const Context& ctx) {
    CopyJobsInTurn(
        ctx, PipeCall(ctx), [this](const CopyNews& news) { queue_.Post([this, news] { ShowCopyNews(news); }); },
        opts_.copy_pace);
    std::string text = FetchTrayText(PipeCall(ctx));
    if (ctx.Done()) return;
    queue_.Post([this, text] {
      tray_->SetStatusText(text);
      copying_ = false;
    });
  });
}

// In the menu always; a pass that cannot run or cannot go on is also said in a notification,
// since nothing else would show that the click came to nothing.
void Shell::ShowCopyNews(const CopyNews& news) {
  tray_->SetCopyText(news.text);
  if (news.problem) Notify("Velatra", news.text);
}

}  // namespace vel::desktop::shell
