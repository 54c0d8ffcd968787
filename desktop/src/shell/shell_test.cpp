// The desktop program's shell on a real X server (Xvfb, started by run_under_x.sh with its own
// session bus and openbox): window, page, page commands, tray and closing rules.
#include "desktop/src/shell/shell.h"

#include <gtest/gtest.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <thread>
#include <tuple>

#include "base/testutil/testutil.h"
#include "desktop/src/lib/app_config.h"
#include "desktop/src/lib/testing/fake_service.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"

// Last: Xlib's macros (None, Status, ...) would break the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace vel::desktop::shell {
namespace {

using namespace testing;  // the fake service

// Turns the main loop until `done` holds; false when it never does within the bound.
bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(20)) {
  // The bound runs on the steady clock, so a change of the system's time neither shortens nor
  // stretches the wait.
  auto end = std::chrono::steady_clock::now() + bound;
  // The condition is asked before the clock, so one that already holds returns true without a turn
  // of the loop.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // FALSE makes the iteration return at once when nothing is ready. A blocking one could sleep
    // past the bound, or miss a condition that another thread makes true without waking the loop.
    // The 5 ms sleep keeps the idle wait from spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The condition is the clock itself, so the loop turns for the whole time. PumpUntil's default
// bound of 20 s still applies, so a longer `d` would be cut short there.
void PumpFor(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  PumpUntil([&] { return std::chrono::steady_clock::now() > end; });
}

// Runs the body of an async JavaScript function in the page; the JSON of its result.
std::string RunJs(WebKitWebView* view, const std::string& body) {
  struct Outcome {
    bool done = false;
    std::string json;
  } out;
  // The length -1 marks the body as null-terminated. With no world name the function runs in the
  // page's own script world, so it sees the same `window` and message handlers as the page's code.
  // The result comes back through the main loop, hence the pumping below.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // No value means that the script threw or its promise was rejected. The message takes the
        // place of the JSON, so the caller's comparison fails and prints it.
        if (value == nullptr) {
          o->json = std::string("JS error: ") + error->message;
          g_error_free(error);
        } else {
          // The text is JSON, so a string keeps its quotes: a title of Velatra comes back as
          // "Velatra" with the quote marks, and callers compare against that. A value without a
          // JSON form, such as undefined, gives null here.
          char* text = jsc_value_to_json(value, 0);
          o->json = text != nullptr ? text : "undefined";
          g_free(text);
          g_object_unref(value);
        }
        o->done = true;
      },
      &out);
  EXPECT_TRUE(PumpUntil([&] { return out.done; })) << body;
  return out.json;
}

// What a message to the native side came back with, as the page sees it.
struct NativeOutcome {
  // Tells which of the two texts below is filled. Resolved and Rejected leave the other one empty,
  // so the defaulted comparison can look at all three fields.
  bool ok = false;
  std::string value;  // the resolved value (a JSON text), or the rejection's message
  std::string error;
  friend bool operator==(const NativeOutcome&, const NativeOutcome&) = default;
  // Lets a failed EXPECT_EQ print the outcome in words rather than as raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const NativeOutcome& o) {
    return os << (o.ok ? "resolved " + o.value : "rejected " + o.error);
  }
};
NativeOutcome Resolved(std::string value) { return {true, std::move(value), ""}; }
NativeOutcome Rejected(std::string error) { return {false, "", std::move(error)}; }

// Sends one message to the native side the way the page does.
NativeOutcome Native(WebKitWebView* view, const std::string& message_json) {
  std::string json =
      RunJs(view, "try { const r = await window.webkit.messageHandlers.velatra.postMessage(" + message_json +
                      "); return {ok: true, value: r}; } catch (e) { return {ok: false, error: e instanceof Error ? "
                      "e.message : 'not an Error: ' + String(e)}; }");
  // The script catches the rejection itself, so both outcomes arrive as an object with `ok`. Text
  // that does not parse as an object, such as RunJs's "JS error: ..." or the empty string after a
  // timeout, becomes a rejection that shows it.
  auto v = json::Parse(json);
  if (!v.ok() || !v->is_object()) return Rejected("unreadable: " + json);
  // The native side answers with a JSON text, which is a string to the page. Only this outer layer
  // is undone here: a command without a result gives the four letters null, that is
  // Resolved("null"). A value of another type is turned into a text that no test expects.
  if ((*v)["ok"] == true) return Resolved((*v)["value"].is_string() ? (*v)["value"].get<std::string>() : "not a text");
  // Both branches of the script's catch produce a string, so reading it as one holds.
  return Rejected((*v)["error"].get<std::string>());
}

// The result is JSON with its quotes and escapes, which is enough for searching. The body may be
// missing while the document is still being built; that counts as empty text.
std::string PageText(WebKitWebView* view) { return RunJs(view, "return document.body ? document.body.innerText : ''"); }

// The build tree's desktop/src folder, found from this test program's own place in it.
std::string BuildDesktopDir() { return platform::DirName(platform::ExecutableDir()); }

// This is the widget's own flag, not what the screen shows: a minimised window still counts as
// visible.
bool Visible(MainWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w->window())); }

// Saves what the X server shows into the build folder (not part of the sources).
void SaveScreenshot(const std::string& name) {
  // The root window covers the whole X screen, so the picture includes whatever else is shown
  // there.
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  // An ASSERT in a helper leaves just the helper; the calling test goes on without its picture.
  ASSERT_NE(shot, nullptr);
  std::string dir = platform::JoinPath(BuildDesktopDir(), "screenshots");
  ASSERT_FALSE(platform::MkdirAll(dir, 0755));
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save(shot, platform::JoinPath(dir, name).c_str(), "png", &error, nullptr));
  if (error != nullptr) g_error_free(error);
  g_object_unref(shot);
}

// Holds the tray host's bus name, as a desktop with a StatusNotifier host does.
class FakeTrayHost {
 public:
  // The name is granted asynchronously and the callback runs from the main loop. Pumping here
  // means that a shell created after this object finds the name already taken.
  FakeTrayHost() {
    id_ = g_bus_own_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeTrayHost*>(self)->owned_ = true; }, nullptr,
        this, nullptr);
    EXPECT_TRUE(PumpUntil([this] { return owned_; }));
  }
  // Gives the name back, so that a later test on the same bus can start without a host.
  ~FakeTrayHost() { g_bus_unown_name(id_); }

 private:
  unsigned id_ = 0;
  bool owned_ = false;
};

// The desktop's notification service on the test's session bus: records what it is asked to
// show.
class FakeNotifications {
 public:
  // The XML declares Notify with its eight arguments and the number it returns. GDBus checks
  // incoming calls against it, so OnCall can rely on the types of the arguments it picks out.
  FakeNotifications() {
    static constexpr const char* kXml =
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method></interface></node>";
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // GDBus calls OnBus before it asks for the name and OnName once the name is held. The object
    // is thus registered by the time a caller can find the service.
    id_ = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, OnBus,
                         OnName, nullptr, this, nullptr);
    EXPECT_TRUE(PumpUntil([this] { return owned_; }));
  }
  ~FakeNotifications() {
    g_bus_unown_name(id_);
    // Zero is what a failed registration returns, and also the value before OnBus has run; there
    // is nothing to undo then.
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_node_info_unref(info_);
  }
  // "summary: body" of each notification, in order.
  std::vector<std::string> shown;

 private:
  static void OnBus(GDBusConnection* bus, const gchar*, gpointer self) {
    auto* f = static_cast<FakeNotifications*>(self);
    // Just the method handler is set, since the interface declares no properties.
    static const GDBusInterfaceVTable kVtable = {OnCall, nullptr, nullptr, {}};
    f->bus_ = bus;
    f->registration_ = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", f->info_->interfaces[0],
                                                         &kVtable, self, nullptr, nullptr);
  }
  static void OnName(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<FakeNotifications*>(self)->owned_ = true;
  }
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
                     GDBusMethodInvocation* call, gpointer self) {
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    // Counting from 0, argument 3 is the summary and 4 the body. "&s" borrows the text from `args`
    // instead of copying it, so nothing is freed here and the strings are copied before the call
    // ends.
    g_variant_get_child(args, 3, "&s", &summary);
    g_variant_get_child(args, 4, "&s", &body);
    static_cast<FakeNotifications*>(self)->shown.push_back(std::string(summary) + ": " + body);
    // The reply must match the declared "u" result. Without one the caller would be left waiting
    // until its own timeout.
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 1u));
  }
  GDBusNodeInfo* info_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  unsigned id_ = 0;
  unsigned registration_ = 0;
  bool owned_ = false;
};

// Gives each test a fresh folder for data, cache and service socket, and points the environment
// there before the test body can create a shell. No service listens at first: a test that needs
// one creates a FakeService on `socket_`. Tests hold the shell as a local, so it is gone before
// `lines_`, which its print_line callback writes to.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own for a display.
    if (platform::Getenv("DISPLAY").empty()) GTEST_SKIP() << "no X server (Xvfb is not installed)";
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "GTK cannot open the display";
  }

  // Starts a shell without turning the main loop afterwards. Tests pump the default context
  // themselves instead of calling Run, and so can look at the state between two events.
  std::unique_ptr<Shell> StartShell() {
    auto shell = std::make_unique<Shell>(ShellOptions{
        .page = EmbeddedPage(),
        .print_line = [this](std::string_view line) { lines_.emplace_back(line); },
        // A job of the fake service never shows as running: each waits out the start grace,
        // which must outlast a busy machine's pause between two turns of the main loop.
        .copy_pace = {std::chrono::milliseconds(50), std::chrono::milliseconds(2000)},
    });
    // A failed start is reported without ending the test, because this helper returns a value and
    // ASSERT cannot be used in it.
    Error err = shell->Start();
    EXPECT_FALSE(err) << err.text();
    return shell;
  }

  // Waits for the page to have drawn its first screen.
  void AwaitPage(Shell& shell, const std::string& text) {
    // The search runs over JSON text, so `text` must not contain characters that JSON escapes,
    // such as quotes or line breaks.
    EXPECT_TRUE(PumpUntil([&] { return PageText(shell.window()->view()).find(text) != std::string::npos; }))
        << PageText(shell.window()->view());
  }

  // Declared first because the members below take their paths from it; being destroyed last, it
  // also outlives the environment settings that name it.
  testutil::TempDir dir_;
  testutil::ScopedEnv data_{"XDG_DATA_HOME", dir_.Sub("data")};
  testutil::ScopedEnv cache_{"XDG_CACHE_HOME", dir_.Sub("cache")};
  std::string socket_ = dir_.Sub("velatrad.sock");
  testutil::ScopedEnv pipe_{"VELATRA_PIPE", socket_};
  std::vector<std::string> lines_;
};

// Runs without a service, so the page's first screen is the message that the service does not
// respond.
TEST_F(ShellTest, WindowShowsThePageWithItsTitleAndSize) {
  auto shell = StartShell();
  GtkWindow* w = shell->window()->window();
  // Title and resizability belong to the window and can be checked before the page has loaded; the
  // size is read after the page has drawn.
  EXPECT_STREQ(gtk_window_get_title(w), "Velatra");
  EXPECT_TRUE(gtk_window_get_resizable(w));
  AwaitPage(*shell, "El servicio de Velatra no responde");
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  EXPECT_EQ(width, 1080);
  EXPECT_EQ(height, 720);
  EXPECT_EQ(RunJs(shell->window()->view(), "return document.title"), "\"Velatra\"");
  PumpFor(std::chrono::milliseconds(1000));  // the screen catches up with the page's last change
  SaveScreenshot("velatra-ui-no-service.png");

  // 500 by 400 lies under the minimum of 860 by 600 in both directions. The checks below accept
  // anything from the minimum upwards, since it is a floor and not a fixed size.
  gtk_window_resize(w, 500, 400);  // below the minimum
  PumpFor(std::chrono::milliseconds(300));
  gtk_window_get_size(w, &width, &height);
  EXPECT_GE(width, 860);
  EXPECT_GE(height, 600);
  // The line about a missing icon would land here, so an empty list also shows that the tray was
  // not given up.
  EXPECT_TRUE(lines_.empty());
}

// Follows one message through all layers: page script, native handler, worker, service socket and
// back. The commands after the first two need no service.
TEST_F(ShellTest, PageCommandsReachTheServiceAndTheNativeSide) {
  // Everything except /v1/setup gets a 404 in plain text. It must reach the page as a resolved
  // answer with its status: an HTTP error is still an answer, and a rejection is kept for commands
  // that could not be carried out.
  FakeService svc(socket_, [](const FakeRequest& r) {
    if (r.path == "/v1/setup")
      return FakeAnswer{HttpAnswer(200, R"({"configured":false,"locked":true})"
                                        "\n")};
    return FakeAnswer{"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\n404 page not found\n"};
  });
  auto shell = StartShell();
  WebKitWebView* view = shell->window()->view();
  // "Not loading" is also true before loading has begun, so a URI must be there as well.
  ASSERT_TRUE(PumpUntil([&] { return webkit_web_view_get_uri(view) != nullptr && !webkit_web_view_is_loading(view); }));

  EXPECT_EQ(Native(view, R"({command: "ipc_get", args: {path: "/v1/setup"}})"),
            Resolved(R"({"status":200,"body":"{\"configured\":false,\"locked\":true}\n"})"));
  EXPECT_EQ(Native(view, R"({command: "ipc_post", args: {path: "/v1/nada", body: "{\"a\":\"ñ\"}"}})"),
            Resolved(R"({"status":404,"body":"404 page not found\n"})"));
  // A failure rejects with an Error whose message is the text (what the page shows).
  EXPECT_EQ(Native(view, R"({command: "ipc_get", args: {}})"),
            Rejected("argumento inválido para el comando ipc_get: «path» falta"));
  // The page may write the clipboard but has no command to read it; an unknown name is rejected
  // with that name in the message.
  EXPECT_EQ(Native(view, R"({command: "clipboard_read_text", args: {}})"),
            Rejected("comando desconocido: clipboard_read_text"));
  // The version comes back as JSON, so the expected text includes the quotes that Encode adds.
  EXPECT_EQ(Native(view, R"({command: "app_version", args: {}})"), Resolved(json::Encode(std::string(kVersion))));

  EXPECT_EQ(Native(view, R"({command: "clipboard_write_text", args: {text: "ABCD-ñ"}})"), Resolved("null"));
  // This call runs the main loop until the clipboard's owner has answered, and the returned copy
  // belongs to the caller.
  char* clip = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(clip, nullptr);
  EXPECT_STREQ(clip, "ABCD-ñ");
  g_free(clip);

  EXPECT_FALSE(shell->quit_requested());
  // The answer can still arrive after the restart request, because this test turns the context
  // itself and does not depend on Run's loop going on.
  EXPECT_EQ(Native(view, R"({command: "process_restart", args: {}})"), Resolved("null"));
  EXPECT_TRUE(shell->quit_requested());
  EXPECT_TRUE(shell->restart_requested());

  std::vector<FakeRequest> posts;
  // Filters by method because the shell's status thread sends requests of its own, whose number
  // depends on timing. The single POST must have arrived with its path and its UTF-8 body
  // unchanged.
  for (const FakeRequest& r : svc.requests()) {
    if (r.method == "POST") posts.push_back(r);
  }
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/v1/nada");
  EXPECT_EQ(posts[0].body, "{\"a\":\"ñ\"}");
}

// Shows that requests do not queue behind one another on the window thread. The script keeps the
// slow promise in `window.slow` without awaiting it, so RunJs returns at once; the fast request
// must then be answered while the slow one is still open. At the end the shell is destroyed before
// the service, which was declared first.
TEST_F(ShellTest, ASlowServiceDoesNotHoldTheWindow) {
  FakeService svc(socket_, [](const FakeRequest& r) {
    return r.path == "/v1/slow" ? FakeAnswer{.hang = true} : FakeAnswer{HttpAnswer(200, "{}")};
  });
  auto shell = StartShell();
  WebKitWebView* view = shell->window()->view();
  ASSERT_TRUE(PumpUntil([&] { return !webkit_web_view_is_loading(view); }));
  // One request hangs in the service; the page and the window go on answering meanwhile.
  RunJs(
      view,
      R"(window.slow = window.webkit.messageHandlers.velatra.postMessage({command: "ipc_get", args: {path: "/v1/slow"}}); return 1)");
  EXPECT_EQ(Native(view, R"({command: "ipc_get", args: {path: "/v1/fast"}})"),
            Resolved(R"({"status":200,"body":"{}"})"));
}

// The policy names no img-src, so pictures fall under default-src 'self'. The violation event
// still reports img-src, the directive that was effectively checked. The inline style passes
// because style-src lists 'unsafe-inline', and the computed width of 123px proves that it was
// applied.
TEST_F(ShellTest, PageStaysInItsOwnOriginUnderItsPolicy) {
  auto shell = StartShell();
  WebKitWebView* view = shell->window()->view();
  AwaitPage(*shell, "no responde");
  // The policy arrives as a header of the page's own answers.
  EXPECT_EQ(
      RunJs(view, "const r = await fetch('velatra://app/index.html'); return r.headers.get('content-security-policy')"),
      "\"default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'\"");
  // A picture from anywhere but the page's origin is blocked; an inline style is allowed.
  EXPECT_EQ(RunJs(view, R"(
      const blocked = new Promise((resolve) => {
        document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), {once: true});
      });
      const img = document.createElement('img');
      img.src = 'https://example.com/x.png';
      document.body.appendChild(img);
      const d = document.createElement('div');
      d.setAttribute('style', 'width: 123px');
      document.body.appendChild(d);
      return [await blocked, getComputedStyle(d).width];)"),
            R"(["img-src","123px"])");
  // Navigation away and new windows are refused.
  EXPECT_EQ(RunJs(view, "return window.open('https://example.com/') === null"), "true");
  // The navigation starts after the script has returned, so the loop is turned for half a second
  // to give it the chance to happen before the address is compared.
  RunJs(view, "location.href = 'https://example.com/'; return 1");
  PumpFor(std::chrono::milliseconds(500));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "velatra://app/index.html");
  // Follows from developer_tools, which StartShell leaves at its default of false.
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)));
  // A path that the page does not have is a normal answer with status 404, not a failed fetch.
  EXPECT_EQ(RunJs(view, "const r = await fetch('velatra://app/no-such-file'); return r.status"), "404");
}

TEST_F(ShellTest, LocalStorageLastsAcrossStarts) {
  {
    // The inner block destroys the first shell before the second one starts, so the value has to
    // come from the data folder and not from a live web view.
    auto shell = StartShell();
    AwaitPage(*shell, "no responde");
    RunJs(shell->window()->view(), "localStorage.setItem('velatra.update.modo', 'avisar'); return 1");
  }
  // Lets the loop finish what the closed window left pending before the folder is checked.
  PumpFor(std::chrono::milliseconds(200));
  EXPECT_TRUE(platform::Exists(dir_.Sub("data/com.tolvenworks.velatra")));
  auto shell = StartShell();
  AwaitPage(*shell, "no responde");
  EXPECT_EQ(RunJs(shell->window()->view(), "return localStorage.getItem('velatra.update.modo')"), "\"avisar\"");
}

TEST_F(ShellTest, FolderPickerAnswersTheChosenFolderOrNull) {
  auto shell = StartShell();
  WebKitWebView* view = shell->window()->view();
  AwaitPage(*shell, "no responde");
  std::string chosen = dir_.Sub("destino");
  ASSERT_FALSE(platform::MkdirAll(chosen));
  // Accepts in the first round and cancels in the second, which also shows that the picker opens
  // again after an answer.
  for (bool accept : {true, false}) {
    // Resetting `picked` lets undefined mean "not answered yet"; a cancel stores the text null,
    // which differs from undefined. The promise is not awaited, because it settles only once the
    // test has answered the dialog below.
    RunJs(view, R"(window.picked = undefined; window.webkit.messageHandlers.velatra.postMessage(
          {command: "dialog_pick_folder", args: {title: "¿Dónde restauro?"}}).then((r) => { window.picked = r; }); return 1)");
    GtkWidget* dialog = nullptr;
    // The dialog is made on the main loop some time after the message, so it is looked for among
    // GTK's top-level windows. The visibility check passes over one that is hidden.
    ASSERT_TRUE(PumpUntil([&] {
      GList* all = gtk_window_list_toplevels();
      for (GList* t = all; t != nullptr; t = t->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)))
          dialog = GTK_WIDGET(t->data);
      }
      // Frees the list alone; the windows in it belong to GTK.
      g_list_free(all);
      return dialog != nullptr;
    }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "¿Dónde restauro?");
    if (accept) {
      // With nothing selected, a folder chooser answers its current folder; it settles a little
      // later, after the folder has been read.
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), chosen.c_str());
      // The name is null until the chooser has settled. Each call returns a new copy, freed after
      // the comparison.
      ASSERT_TRUE(PumpUntil([&] {
        char* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        bool there = now != nullptr && chosen == now;
        g_free(now);
        return there;
      }));
    }
    // Emits the same response signal as a click on the dialog's button.
    gtk_dialog_response(GTK_DIALOG(dialog), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(PumpUntil([&] { return RunJs(view, "return window.picked !== undefined") == "true"; }));
    // Two layers of JSON: for a folder /tmp/a the command answers "/tmp/a" with quotes, and RunJs
    // encodes that text once more. A cancel answers the text null, which is encoded once and so
    // arrives in quotes.
    EXPECT_EQ(RunJs(view, "return window.picked"), accept ? json::Encode(json::Encode(chosen)) : "\"null\"");
  }
}

TEST_F(ShellTest, ClosingHidesWhileATrayHostRunsAndTheTrayBringsItBack) {
  FakeTrayHost host;
  auto shell = StartShell();
  ASSERT_NE(shell->tray(), nullptr);
  // The watch learns of the host through the main loop. Closing before that would be judged
  // without a host and would end the program instead of hiding the window.
  ASSERT_TRUE(PumpUntil([&] { return shell->tray_host().present(); }));
  MainWindow* w = shell->window();
  // gtk_window_close does nothing on a window that is not realised, so wait until it is on the
  // screen.
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->window())); }));

  gtk_window_close(w->window());
  ASSERT_TRUE(PumpUntil([&] { return !Visible(w); }));
  EXPECT_FALSE(shell->quit_requested());

  shell->ActivateTrayItem("abrir");
  EXPECT_TRUE(Visible(w));
  // A minimised window counts as visible to GTK, so showing it is not enough: "abrir" must also
  // restore it. That is why the check below reads the GDK window state and not Visible.
  gtk_window_iconify(w->window());
  PumpFor(std::chrono::milliseconds(300));
  shell->ActivateTrayItem("abrir");
  ASSERT_TRUE(PumpUntil([&] {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window()));
    return gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) == 0;
  }));

  // "salir" closes the window but leaves the program running, as its menu text says. The second
  // call meets an already hidden window and must change nothing, and "abrir" must still bring it
  // back.
  shell->ActivateTrayItem("salir");
  shell->ActivateTrayItem("salir");
  EXPECT_FALSE(Visible(w));
  EXPECT_FALSE(shell->quit_requested());
  shell->ActivateTrayItem("abrir");
  EXPECT_TRUE(Visible(w));
}

// Covers the way in from outside: gtk_window_close in the test above starts inside GTK, whereas
// here the request travels through the X server and the window manager.
TEST_F(ShellTest, TheWindowManagersCloseHidesTheWindow) {
  FakeTrayHost host;
  auto shell = StartShell();
  ASSERT_TRUE(PumpUntil([&] { return shell->tray_host().present(); }));
  MainWindow* w = shell->window();
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->window())); }));
  GdkScreen* screen = gdk_screen_get_default();
  // GDK reports "unknown" when it finds no window manager, and then nobody would act on the
  // message sent below.
  if (std::string(gdk_x11_screen_get_window_manager_name(screen)) == "unknown") GTEST_SKIP() << "no window manager";
  ASSERT_TRUE(PumpUntil([&] { return !webkit_web_view_is_loading(w->view()); }));

  // What the close button does: the window manager asks the window to close.
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // Zeroing the event leaves the unused data fields at 0.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  // Names the window to close, although the event itself is sent to the root window.
  ev.xclient.window = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(w->window())));
  ev.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = 2;  // sent on the user's behalf
  // Requests to a window manager go to the root window with these two masks, which it listens on.
  // It then asks the window to close, which GTK delivers as a delete event.
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  // Xlib buffers its output; the flush sends the event now, independent of what GDK does with the
  // connection.
  XFlush(display);
  ASSERT_TRUE(PumpUntil([&] { return !Visible(w); }));
  EXPECT_FALSE(shell->quit_requested());
}

TEST_F(ShellTest, WithoutATrayHostClosingEndsTheProgram) {
  auto shell = StartShell();
  // `present` is false both when there is no host and when the bus has not answered yet. Waiting
  // for `known` makes the next check a real answer.
  ASSERT_TRUE(PumpUntil([&] { return shell->tray_host().known(); }));
  EXPECT_FALSE(shell->tray_host().present());
  gtk_window_close(shell->window()->window());
  ASSERT_TRUE(PumpUntil([&] { return shell->quit_requested(); }));
}

// The status lists two jobs; any other path, and so each run request, gets a plain success. The
// space in "mis docs" makes the test cover the escaping of job names in paths.
TEST_F(ShellTest, TrayShowsTheStatusAndCopiesEveryJobInTurn) {
  FakeService svc(socket_, [](const FakeRequest& r) {
    if (r.path == "/v1/status") {
      return FakeAnswer{HttpAnswer(
          200, R"({"locked":false,"jobs":[{"id":"mis docs","lastRun":"ok"},{"id":"fotos","lastRun":"ok"}]})")};
    }
    return FakeAnswer{HttpAnswer(200, R"({"started":"x"})")};
  });
  auto shell = StartShell();
  Tray* tray = shell->tray();
  ASSERT_NE(tray, nullptr);
  // Read before the loop has turned, so the status thread's first result cannot have been applied
  // and the starting text still stands.
  EXPECT_EQ(tray->status_text(), "Velatra");
  EXPECT_EQ(tray->Title(), "Velatra");
  ASSERT_TRUE(PumpUntil([&] { return tray->status_text() == "Velatra — al día"; }));
  EXPECT_EQ(tray->Title(), "Velatra — al día");  // an indicator has no tooltip: its title says it
  // Reads the real GTK widgets into (name, label, visible) rows, so the menu can be compared as a
  // whole, order included.
  auto menu = [&] {
    GList* items = gtk_container_get_children(GTK_CONTAINER(tray->menu()));
    std::vector<std::tuple<std::string, std::string, bool>> out;
    for (GList* i = items; i != nullptr; i = i->next) {
      GtkWidget* item = GTK_WIDGET(i->data);
      // A separator is a menu item too, so it must be recognised first; it gets a row with empty
      // texts.
      if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
        out.emplace_back("", "", true);
      } else {
        // The two text lines "estado" and "copia" must be greyed out, and the remaining entries
        // clickable.
        std::string id = gtk_widget_get_name(item);
        out.emplace_back(id, gtk_menu_item_get_label(GTK_MENU_ITEM(item)), gtk_widget_get_visible(item));
        EXPECT_EQ(gtk_widget_get_sensitive(item), id != "estado" && id != "copia") << id;
      }
    }
    g_list_free(items);
    return out;
  };
  using Line = std::tuple<std::string, std::string, bool>;
  // The "copia" line is already in the menu but stays hidden and empty until the first news of a
  // pass.
  EXPECT_EQ(menu(), (std::vector<Line>{{"estado", "Velatra — al día", true},
                                       {"copia", "", false},
                                       {"", "", true},
                                       {"abrir", "Abrir Velatra", true},
                                       {"copiar", "Copiar ahora", true},
                                       {"", "", true},
                                       {"salir", "Cerrar la ventana (las copias siguen)", true}}));

  // A second click during the pass starts no second one, and says so.
  shell->ActivateTrayItem("copiar");
  // The first job waits out its start grace of 2000 ms, which leaves time to see this text and to
  // click again during the pass.
  ASSERT_TRUE(PumpUntil([&] { return tray->copy_text() == "Copiar ahora: copiando «mis docs» (1 de 2)…"; }));
  shell->ActivateTrayItem("copiar");
  // Checked without turning the loop: the refusal is shown directly by the click, on this thread.
  EXPECT_EQ(tray->copy_text(), "Copiar ahora: ya está en marcha, las copias van una tras otra");
  // Two graces of 2000 ms make about 4 s, well inside PumpUntil's bound of 20 s.
  ASSERT_TRUE(PumpUntil([&] { return tray->copy_text() == "Copiar ahora: terminadas las 2 copias"; }));
  EXPECT_EQ(std::get<1>(menu()[1]), "Copiar ahora: terminadas las 2 copias");
  EXPECT_TRUE(std::get<2>(menu()[1]));
  std::vector<std::string> runs;
  for (const FakeRequest& r : svc.requests()) {
    if (r.method == "POST") runs.push_back(r.path);
  }
  // Exactly two requests in the order of the status list: the second click added none, and the
  // space was sent as %20.
  EXPECT_EQ(runs, (std::vector<std::string>{"/v1/jobs/mis%20docs/run", "/v1/jobs/fotos/run"}));
}

TEST_F(ShellTest, CopyNowSaysWhenItCannotRunInTheMenuAndANotification) {
  // Must hold its bus name before the shell shows anything, or the first notification would find
  // nobody.
  FakeNotifications notifications;
  auto shell = StartShell();
  Tray* tray = shell->tray();
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return tray->status_text() == "Velatra — sin conexión con el servicio"; }));
  shell->ActivateTrayItem("copiar");
  const std::string missing = "Copiar ahora: no se puede, no hay conexión con el servicio";
  // The notification arrives over the bus, so waiting for it also means that the menu line has
  // been set.
  ASSERT_TRUE(PumpUntil([&] { return notifications.shown.size() == 1; }));
  EXPECT_EQ(tray->copy_text(), missing);
  EXPECT_EQ(notifications.shown[0], "Velatra: " + missing);

  // The service appears on the same socket while the shell is running; the next click has to find
  // it without a restart.
  FakeService svc(socket_, [](const FakeRequest&) { return FakeAnswer{HttpAnswer(200, R"({"locked":true})")}; });
  // A click while the first pass is still marked as running would get the "already under way" text
  // and not the one about the lock.
  ASSERT_TRUE(PumpUntil([&] { return !shell->CopyInProgress(); }));
  shell->ActivateTrayItem("copiar");
  ASSERT_TRUE(PumpUntil([&] { return notifications.shown.size() == 2; }));
  const std::string locked = "Copiar ahora: no se puede, Velatra está bloqueado (falta la passphrase)";
  EXPECT_EQ(tray->copy_text(), locked);
  EXPECT_EQ(notifications.shown[1], "Velatra: " + locked);
  // A locked service must not be asked to run a job, so no POST may have been sent.
  for (const FakeRequest& r : svc.requests()) EXPECT_EQ(r.method, "GET") << r.path;
}

TEST_F(ShellTest, WithoutAnIconTheProgramRunsWithoutTray) {
  // The icon goes to the data folder; a data folder that cannot exist leaves no icon for a tray.
  testutil::WriteFile(dir_.Sub("file"), "x");
  // Overrides the fixture's setting until the end of this test. The parent of the path is a
  // regular file, so the folder cannot be created even by root.
  testutil::ScopedEnv data("XDG_DATA_HOME", dir_.Sub("file/data"));
  auto shell = StartShell();
  // The loop has not turned since the start, so the line must have been printed during Start
  // itself.
  EXPECT_EQ(lines_, std::vector<std::string>{"velatra-ui: sin icono por defecto; se arranca sin bandeja"});
  EXPECT_EQ(shell->tray(), nullptr);
  EXPECT_TRUE(Visible(shell->window()));
  // Without a tray nothing could bring a hidden window back, so closing ends the program; no wait
  // for the tray host is needed.
  gtk_window_close(shell->window()->window());
  ASSERT_TRUE(PumpUntil([&] { return shell->quit_requested(); }));
}

// Runs the built program as a child process, to cover its own wiring of print_line to standard
// error, which the other tests replace with `lines_`.
TEST_F(ShellTest, TheProgramPrintsItsNoTrayLineOnStandardError) {
  std::string program = platform::JoinPath(BuildDesktopDir(), "velatra-ui");
  if (!platform::Exists(program)) GTEST_SKIP() << program << " not built";
  testutil::WriteFile(dir_.Sub("file"), "x");
  platform::SpawnOptions opts;
  opts.argv = {program};
  // The copy carries the fixture's cache folder and socket path to the child; the data folder is
  // then changed for the child alone.
  opts.env = platform::CurrentEnvironment();
  platform::SetEnv(opts.env, "XDG_DATA_HOME", dir_.Sub("file/data"));
  opts.in = platform::Stdio::kNull;
  opts.out = platform::Stdio::kNull;
  auto child = platform::Process::Spawn(opts);
  ASSERT_TRUE(child.ok()) << child.error().text();
  platform::UniqueFd err = (*child)->TakeStderr();
  const std::string want = "velatra-ui: sin icono por defecto; se arranca sin bandeja\n";
  std::string text;
  char buf[512];
  // A line may come in pieces or after other output, so the text is collected until the wanted
  // line is in it. Zero bytes means that the child has closed its end.
  while (text.find(want) == std::string::npos) {
    auto n = platform::ReadSome(err.get(), buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    text.append(buf, *n);
  }
  EXPECT_NE(text.find(want), std::string::npos) << text;
  // The program would go on running with its window open, so the test ends it.
  ASSERT_FALSE((*child)->Kill());
}

}  // namespace
}  // namespace vel::desktop::shell
