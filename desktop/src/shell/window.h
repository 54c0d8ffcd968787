// The one window: a GTK window holding a WebKit view that shows the embedded page from the
// program's own scheme, lets nothing else load, and carries the page's messages to the native
// commands and their answers back.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "desktop/src/lib/page_commands.h"
#include "desktop/src/lib/page_files.h"
#include "desktop/src/shell/gobject_ptr.h"
#include "desktop/src/shell/main_queue.h"

namespace vel::desktop::shell {

struct WindowOptions {
  std::span<const PageFile> page;
  std::string data_dir;  // the web view's storage (local storage among it)
  std::string cache_dir;
  bool developer_tools = false;
};

class MainWindow {
 public:
  // `on_close` runs when the user asks to close the window; the window itself stays.
  MainWindow(WindowOptions opts, const PageCommands& commands, const MainQueue& queue, std::function<void()> on_close);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return GTK_WINDOW(window_.get()); }
  WebKitWebView* view() const { return view_; }

  // Shows, un-minimises and focuses the window.
  void Present();
  void Hide();

 private:
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static gboolean OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
  static gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer self);
  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);

  bool IsOwnPage() const;
  void Answer(uint64_t id, bool ok, const std::string& text);

  struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* r) const { webkit_script_message_reply_unref(r); }
  };
  struct PendingReply {
    std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply;
    GObjectPtr<JSCContext> context;
  };

  WindowOptions opts_;
  const PageCommands& commands_;
  const MainQueue& queue_;
  std::function<void()> on_close_;
  GObjectPtr<WebKitWebsiteDataManager> data_manager_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_manager_;
  ToplevelPtr window_;
  WebKitWebView* view_ = nullptr;  // owned by the window
  // Page messages still waiting for their command's answer, answered on this thread only.
  std::map<uint64_t, PendingReply> pending_;
  uint64_t next_id_ = 1;
};

}  // namespace vel::desktop::shell
