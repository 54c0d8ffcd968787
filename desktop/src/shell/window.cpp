/*
 * Builds the application window and serves its embedded page to WebKit through a custom scheme.
 * Navigation is confined to that page's origin by the policy callback. A script message is parked
 * in pending_ under a fresh id and handed to the commands; the result comes back through the queue
 * to Answer, which looks the id up and replies. The page is loaded only after the scheme, the
 * message handler and the view's signals are in place, since that first load already uses them.
 */
#include "desktop/src/shell/window.h"

#include <libsoup/soup.h>

#include "base/strings.h"
#include "desktop/src/lib/app_config.h"
#include "desktop/src/shell/icon.h"

namespace vel::desktop::shell {
namespace {

std::string OwnOrigin() { return std::string(kPageScheme) + "://" + std::string(kPageHost) + "/"; }

// A null address, which WebKit gives for a view that has loaded nothing yet, counts as foreign.
bool IsOwnUri(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(OwnOrigin()); }

// GLib strings must go back through g_free, not delete, hence a deleter of its own.
struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// Offers two sizes for GTK to choose from. The list holds plain pointers, so small and large must
// stay alive until GTK has taken its references; g_list_free then releases the nodes alone.
void SetIcons(GtkWindow* window) {
  GList* icons = nullptr;
  GObjectPtr<GdkPixbuf> small = DrawIcon(32);
  GObjectPtr<GdkPixbuf> large = DrawIcon(64);
  icons = g_list_append(icons, small.get());
  icons = g_list_append(icons, large.get());
  gtk_window_set_icon_list(window, icons);  // takes its own references
  g_list_free(icons);
}

}  // namespace

// Assembles context, message handler, view and window in dependency order, then loads the page and
// shows the window. The callbacks receive this as a raw pointer, so the object must stay at one
// address; commands and queue are kept as references and must outlive it.
MainWindow::MainWindow(WindowOptions opts, const PageCommands& commands, const MainQueue& queue,
                       std::function<void()> on_close)
    : opts_(std::move(opts)), commands_(commands), queue_(queue), on_close_(std::move(on_close)) {
  // Local storage and every other piece of the page's state live in the user's data folder
  // under the application's identifier, so they survive restarts and updates.
  data_manager_.reset(webkit_website_data_manager_new("base-data-directory", opts_.data_dir.c_str(),
                                                      "base-cache-directory", opts_.cache_dir.c_str(), nullptr));
  context_.reset(webkit_web_context_new_with_website_data_manager(data_manager_.get()));
  std::string scheme(kPageScheme);
  // The scheme belongs to this context, so only views created with it can load the page.
  webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), OnSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  // Marks the scheme as a secure origin, so WebKit does not treat the page as insecure content;
  // the next call lets CORS requests address it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  content_manager_.reset(webkit_user_content_manager_new());
  std::string handler(kMessageHandler);
  // The signal detail after the double colon limits the callback to messages posted to this one
  // handler. It is connected before the handler is registered, so no message can arrive unheard.
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content_manager_.get(), signal.c_str(), G_CALLBACK(OnScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_.get(), handler.c_str(),
                                                                         nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, opts_.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, opts_.developer_tools);
  // Context and content manager are construct-only properties of a web view: they can be given
  // here and not set later.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                       content_manager_.get(), "settings", settings, nullptr));
  // The view holds its own reference to the settings by now, so the one from webkit_settings_new
  // is dropped.
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(OnPermissionRequest), this);

  window_.reset(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* w = window();
  std::string title(kMainWindow.title);
  gtk_window_set_title(w, title.c_str());
  gtk_window_set_role(w, std::string(kMainWindow.label).c_str());
  gtk_window_set_default_size(w, kMainWindow.width, kMainWindow.height);
  GdkGeometry min{};
  min.min_width = kMainWindow.min_width;
  min.min_height = kMainWindow.min_height;
  // The default size is only the opening size; this hint is what keeps the user from shrinking the
  // window below the minimum.
  gtk_window_set_geometry_hints(w, nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(w, TRUE);
  SetIcons(w);
  // The new view has a floating reference, which the container takes over. From here the window
  // owns it and view_ only borrows.
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view_));
  g_signal_connect(w, "delete-event", G_CALLBACK(OnDeleteEvent), this);

  webkit_web_view_load_uri(view_, std::string(kPageStartUrl).c_str());
  gtk_widget_show_all(window_.get());
  gtk_window_present(w);
}

// Disconnects the handlers first, because destroying widgets can emit signals that would reach a
// half-destroyed object. The view must be handled before window_.reset(), which may free it and
// leave view_ dangling. Replies still unanswered are released while the web context is alive.
MainWindow::~MainWindow() {
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_) g_signal_handlers_disconnect_by_data(window_.get(), this);
  if (content_manager_) g_signal_handlers_disconnect_by_data(content_manager_.get(), this);
  window_.reset();
  pending_.clear();
}

// Covers both ways of being out of sight: show undoes Hide, deiconify undoes minimising, and
// present then raises the window and asks for focus.
void MainWindow::Present() {
  gtk_widget_show(window_.get());
  gtk_window_deiconify(window());
  gtk_window_present(window());
}

// The view is kept, so the page and its pending messages carry over to the next Present.
void MainWindow::Hide() { gtk_widget_hide(window_.get()); }

// Answers one page request from memory. ServePageFile chooses status, media type, headers and
// body, so refusals take the same path as found files.
void MainWindow::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  auto* win = static_cast<MainWindow*>(self);
  PageAnswer answer = ServePageFile(win->opts_.page, webkit_uri_scheme_request_get_uri(request));
  // The bytes are the program's own, alive for the whole process: the stream borrows them.
  GObjectPtr<GInputStream> stream(
      g_memory_input_stream_new_from_data(answer.body.data(), static_cast<gssize>(answer.body.size()), nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), answer.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), answer.media_type.c_str());
  // With headers of its own, WebKit takes the media type from them rather than from the call above.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.media_type.c_str());
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// TRUE tells WebKit that the decision was made here; FALSE leaves it to the default handling, as
// for response decisions. A link to a foreign address is ignored, so the current page stays.
gboolean MainWindow::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (IsOwnUri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);  // the page never opens windows
      return TRUE;
    default: return FALSE;
  }
}

// TRUE marks the request as settled, so WebKit's default handler does not run.
gboolean MainWindow::OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // The page needs no device, location, notification or other permission.
  webkit_permission_request_deny(request);
  return TRUE;
}

bool MainWindow::IsOwnPage() const { return IsOwnUri(webkit_web_view_get_uri(view_)); }

// Returning TRUE promises a reply, which may come after this callback has ended. That is why both
// the reply and the message's script context are referenced and kept in pending_.
gboolean MainWindow::OnScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                     gpointer self) {
  auto* win = static_cast<MainWindow*>(self);
  if (!win->IsOwnPage()) {
    webkit_script_message_reply_return_error_message(reply, "origen no permitido");
    return TRUE;
  }
  // Ids start at 1 and are not reused, so a late answer cannot reach a different message. The
  // entry is stored before the dispatch, so even an immediate answer finds it.
  uint64_t id = win->next_id_++;
  win->pending_.emplace(
      id, PendingReply{std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>(webkit_script_message_reply_ref(reply)),
                       GObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))))});
  GCharPtr text(jsc_value_to_json(message, 0));
  // The answer may come from any thread, also one that outlives the window (a command's own
  // worker): it goes through the queue, which drops it once the window has gone.
  MainQueue::Poster poster = win->queue_.MakePoster();
  // The closures carry the id instead of the reply, so WebKit objects are touched only in Answer.
  // The result is encoded on the thread that resolves, and just the text travels through the
  // queue.
  Reply answer{
      .resolve =
          [poster, win, id](const json::Value& result) {
            poster.Post([win, id, text = json::Encode(result)] { win->Answer(id, true, text); });
          },
      .reject = [poster, win,
                 id](const std::string& error) { poster.Post([win, id, error] { win->Answer(id, false, error); }); },
  };
  // A value with no JSON form, such as undefined, yields a null string and is dispatched as JSON
  // null.
  win->commands_.Dispatch(text ? std::string_view(text.get()) : std::string_view("null"), answer);
  return TRUE;
}

// Settles a message once: the first answer removes its entry, and a further one for the same id
// finds nothing and is dropped. If id 7 is resolved and then rejected, the page sees only the
// result.
void MainWindow::Answer(uint64_t id, bool ok, const std::string& text) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // Moved out before the erase, so that reply and context live until the function returns.
  PendingReply pending = std::move(it->second);
  pending_.erase(it);
  if (!ok) {
    webkit_script_message_reply_return_error_message(pending.reply.get(), text.c_str());
    return;
  }
  // The page takes a text answer as the JSON of the result.
  GObjectPtr<JSCValue> value(jsc_value_new_string(pending.context.get(), text.c_str()));
  webkit_script_message_reply_return_value(pending.reply.get(), value.get());
}

// The callback decides what closing means, for instance hiding. It is called unchecked, so
// on_close must not be empty.
gboolean MainWindow::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<MainWindow*>(self)->on_close_();
  return TRUE;  // the window is never destroyed by a close request
}

}  // namespace vel::desktop::shell
