/*
 * Runs the desktop shell on Linux: GTK windows whose WebKit views load the page from memory under
 * a private scheme, a tray indicator with its menu, and file dialogs. Widgets belong to the main
 * thread, so the public methods post closures to it, and those that need a result go through ask,
 * which blocks until the main thread answers or the application ends. Page calls go the other way:
 * pageCall starts a task and posts its result back. When the main loop returns, Run cancels the
 * context, joins the tasks and only then destroys the widgets.
 */
#include "platform/linux/desktop.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/file.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cairo.h>
#include <fmt/format.h>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/file.h"
#include "internal/gui/gui.h"
#include "base/tasks.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::platform {

namespace {

constexpr const char* kScheme = "mirefold";
// Without a trailing slash: createWindow appends the window's URL directly, so that URL must start
// with "/" or inOrigin refuses the address.
constexpr std::string_view kOrigin = "mirefold://app";
// The signal name connected in onStartup ends in this same word; the two must change together, or
// page calls no longer reach pageCall.
constexpr const char* kHandler = "mirefold";
// A page call's whole message: the argument list plus its envelope.
constexpr size_t kMaxMessageBytes = gui::kMaxCallBytes + (64u << 10);

// What ask returns when its closure was refused or the application ended before an answer came.
inline const base::Sentinel kErrQuitting{"mirefold is quitting."};

// A function run once on the main thread by an idle source.
gboolean runOnce(gpointer data) {
  // Takes over the function that post allocated. Removing the source matters as much as the
  // delete: a second run would use freed memory.
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}

std::string runtimeDir() {
  // Only an absolute path is taken; an unset, empty or relative value falls back to the temporary
  // directory.
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  return std::filesystem::temp_directory_path().string();
}

bool inOrigin(std::string_view uri) {
  return uri.size() >= kOrigin.size() + 1 && uri.starts_with(kOrigin) && uri[kOrigin.size()] == '/';
}

// The main thread's answer to a waiting task.
template <class T>
struct Answer {
  std::mutex mu;  // guards: value, done; a leaf
  std::condition_variable cv;
  std::optional<T> value;
  // Set together with value by Give, or alone when the context ends; done without a value is how
  // ask recognises the end of the application.
  bool done = false;

  // The first outcome wins: an answer that comes after another, or after the application's end, is
  // dropped.
  void Give(T v) {
    std::lock_guard lk(mu);
    if (done) return;
    value = std::move(v);
    done = true;
    cv.notify_all();
  }
};

// Both pointers are borrowed: GTK keeps the toplevel and the toplevel keeps the view, so
// destroying the window ends both.
struct Window {
  gui::WindowSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

}  // namespace

// Holds the shell's state, split by who may touch it: the fields under mu from any thread, the
// widgets from the main thread alone. The options are set before the main loop starts and only
// read afterwards, which is why page-call tasks use them without a lock.
struct LinuxShell::Impl {
  gui::ShellOptions options;
  // Cancelling it ends page calls that heed it and wakes each thread waiting in ask.
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  base::Tasks tasks;  // page calls and menu clicks

  std::mutex mu;  // guards: pending, running, ended; a leaf
  std::vector<std::function<void()>> pending;  // queued before the main loop ran
  bool running = false;
  // Nothing sets this back, so a shell whose main loop has ended accepts no more work.
  bool ended = false;

  // ---- main thread only ----
  GtkApplication* app = nullptr;
  WebKitWebContext* web = nullptr;
  WebKitUserContentManager* content = nullptr;
  // The transparent comparison lets find take a string_view. Entries leave the map only in
  // teardown, so a closed window keeps its place.
  std::map<std::string, Window, std::less<>> windows;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // Empty when the directory could not be made; setIcon then does nothing.
  std::string iconDir;
  std::string iconPath;
  int iconCount = 0;
  bool activated = false;
  // Open only where there is no session bus; closing it gives up the lock.
  int lockFD = -1;

  // Queues fn for the main thread; false when the application has ended (fn is dropped).
  bool post(std::function<void()> fn) {
    // The checks and the queuing share one lock with flush, so nothing can land in pending after
    // flush has emptied it.
    std::lock_guard lk(mu);
    if (ended) return false;
    if (!running) {
      pending.push_back(std::move(fn));
      return true;
    }
    // The allocated function now belongs to runOnce, which deletes it.
    g_idle_add(runOnce, new std::function<void()>(std::move(fn)));
    return true;
  }

  // Runs what was queued before the main loop, in order.
  void flush() {
    // The queue is taken out under the lock but run without it, because a queued function may
    // itself call post and the mutex is not recursive. What is posted meanwhile becomes an idle
    // source and runs after the queued ones.
    std::vector<std::function<void()>> queued;
    {
      std::lock_guard lk(mu);
      queued.swap(pending);
      running = true;
    }
    for (auto& fn : queued) fn();
  }

  // Runs start on the main thread, which hands its answer to the callback it is given, and
  // waits for that answer; gives up when the application ends first.
  template <class T>
  base::Result<T> ask(std::function<void(std::function<void(T)>)> start) {
    // Shared, because the closure may still run and answer after this call has given up and
    // returned.
    auto answer = std::make_shared<Answer<T>>();
    base::Context::Registration reg = ctx.OnDone([answer] {
      std::lock_guard lk(answer->mu);
      answer->done = true;
      answer->cv.notify_all();
    });
    if (!post([start = std::move(start), answer] { start([answer](T v) { answer->Give(std::move(v)); }); })) {
      return std::unexpected(base::Error(kErrQuitting));
    }
    // Blocks the calling thread, so ask must not be used on the main thread: it would wait for a
    // closure which that same thread has yet to run. A call made before the main loop starts waits
    // until it does.
    std::unique_lock lk(answer->mu);
    answer->cv.wait(lk, [&] { return answer->done; });
    if (!answer->value) return std::unexpected(base::Error(kErrQuitting));
    return std::move(*answer->value);
  }

  Window* find(std::string_view name) {
    auto it = windows.find(name);
    return it == windows.end() ? nullptr : &it->second;
  }

  // ---- the page ----

  static void serveAsset(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<gui::Asset> asset;
    if (inOrigin(uri) && path != nullptr && self->options.Files) asset = self->options.Files(path);
    if (!asset) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not part of the page");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // The bytes live as long as the program, so the stream borrows them.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->Bytes.data(),
                                                               static_cast<gssize>(asset->Bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->Bytes.size()));
    const std::string type(asset->ContentType);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean pageCall(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto fail = [reply](const std::string& text) { webkit_script_message_reply_return_error_message(reply, text.c_str()); };
    // A message with no JSON form gives null here, which becomes an empty text and ends as a call
    // without a method.
    char* raw = jsc_value_to_json(message, 0);
    std::string json = raw != nullptr ? raw : "";
    g_free(raw);
    // Checked before parsing, so an oversized message costs no parse. The limit leaves 65,536
    // bytes for the envelope, while the error text names the limit for the arguments.
    if (json.size() > kMaxMessageBytes) {
      fail(fmt::format("The call is too large (at most {} bytes).", gui::kMaxCallBytes));
      return TRUE;
    }
    base::Result<jsonx::Value> parsed = jsonx::Parse(json);
    std::optional<std::string_view> method =
        parsed ? jsonx::StrOK(jsonx::Get(*parsed, {"method"})) : std::optional<std::string_view>();
    if (!method) {
      fail("The call names no method.");
      return TRUE;
    }
    const jsonx::Value* args = jsonx::Get(*parsed, {"args"});
    // A call without args is passed on as one with an empty argument list.
    std::string argsJSON = args == nullptr ? "[]" : jsonx::Marshal(*args);
    // This function returns before the answer exists, so the reply and its script context each
    // need a reference of their own; the posted closure releases both.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(message);
    g_object_ref(js);
    // Run as a task so that a slow call does not freeze the windows, and so that it may use
    // methods that wait in ask. The method name is copied because it is a view into parsed, which
    // ends with this function.
    self->tasks.Spawn([self, reply, js, m = std::string(*method), argsJSON = std::move(argsJSON)] {
      base::Result<std::string> result = self->options.Call(self->ctx, m, argsJSON);
      // Undelivered at the end of the application, the reply and the script context are left
      // to the process's exit: they may only be released on the main thread.
      (void)self->post([reply, js, result = std::move(result)] {
        if (result) {
          JSCValue* v = jsc_value_new_string(js, result->c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(reply, result.error().message().c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });
    // TRUE tells WebKit that the message is taken and that its reply may come later.
    return TRUE;
  }

  // Only the page's own addresses load in a window; links and scripts that try to go elsewhere
  // are refused, and no page opens a window of its own.
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri == nullptr || !inOrigin(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    // FALSE leaves the decision to WebKit's default; the page's own navigations and the remaining
    // decision types end here.
    return FALSE;
  }

  static gboolean hideOnClose(GtkWidget* w, GdkEvent*, gpointer) {
    // Hiding keeps the page loaded and the entry in windows valid, so ShowWindow can bring it
    // back. TRUE stops GTK's default handling, which would destroy the window.
    gtk_widget_hide(w);
    return TRUE;
  }

  // ---- the application menu ----

  static void editing(GSimpleAction* action, GVariant*, gpointer data) {
    auto* view = static_cast<WebKitWebView*>(data);
    const std::string name = g_action_get_name(G_ACTION(action));
    // The keys are the action names registered in createWindow; a name that is not here does
    // nothing.
    static const std::map<std::string, const char*> kCommands = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    auto it = kCommands.find(name);
    if (it != kCommands.end()) webkit_web_view_execute_editing_command(view, it->second);
  }

  static void windowAction(GSimpleAction* action, GVariant*, gpointer data) {
    // The data is the web view, so its toplevel is the window the action was called on. Close only
    // hides it, as the window's close button does.
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(data));
    const std::string name = g_action_get_name(G_ACTION(action));
    if (name == "minimize") gtk_window_iconify(GTK_WINDOW(top));
    if (name == "close") gtk_widget_hide(top);
  }

  static void quitAction(GSimpleAction*, GVariant*, gpointer data) {
    // Makes g_application_run return in Run, after onShutdown.
    g_application_quit(G_APPLICATION(static_cast<Impl*>(data)->app));
  }

  void makeAppMenu() {
    static const GActionEntry kQuit[] = {{"quit", quitAction, nullptr, nullptr, nullptr, {}}};
    g_action_map_add_action_entries(G_ACTION_MAP(app), kQuit, 1, this);
    GMenu* bar = g_menu_new();
    GMenu* appMenu = g_menu_new();
    g_menu_append(appMenu, "Quit mirefold", "app.quit");
    GMenu* edit = g_menu_new();
    // The "win." prefix resolves to the actions of the window in use, which createWindow adds to
    // each window, while "app.quit" belongs to the application.
    for (auto [label, action] : std::vector<std::pair<const char*, const char*>>{
             {"Undo", "win.undo"}, {"Redo", "win.redo"}, {"Cut", "win.cut"}, {"Copy", "win.copy"},
             {"Paste", "win.paste"}, {"Select All", "win.select-all"}}) {
      g_menu_append(edit, label, action);
    }
    GMenu* window = g_menu_new();
    g_menu_append(window, "Minimize", "win.minimize");
    g_menu_append(window, "Close", "win.close");
    g_menu_append_submenu(bar, "mirefold", G_MENU_MODEL(appMenu));
    g_menu_append_submenu(bar, "Edit", G_MENU_MODEL(edit));
    g_menu_append_submenu(bar, "Window", G_MENU_MODEL(window));
    gtk_application_set_menubar(app, G_MENU_MODEL(bar));
    // The menus hold references to their submenus and the application one to the bar, so the
    // creator's own references can go.
    for (GMenu* m : {appMenu, edit, window, bar}) g_object_unref(m);
  }

  // ---- windows ----

  void createWindow(const gui::WindowSpec& spec) {
    // A name already in use keeps its window; the new spec is ignored.
    if (find(spec.Name) != nullptr) return;
    Window w;
    w.spec = spec;
    w.window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(w.window), spec.Title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w.window), spec.Width, spec.Height);
    GdkGeometry geometry{};
    geometry.min_width = spec.MinWidth;
    geometry.min_height = spec.MinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    g_signal_connect(w.window, "delete-event", G_CALLBACK(hideOnClose), nullptr);
    // The views share one context and one content manager, and so the scheme and the page-call
    // handler set up in onStartup. A view made without them could neither load the page nor call
    // the program.
    w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                          nullptr));
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
    static const GActionEntry kWindowActions[] = {
        {"undo", editing, nullptr, nullptr, nullptr, {}},       {"redo", editing, nullptr, nullptr, nullptr, {}},
        {"cut", editing, nullptr, nullptr, nullptr, {}},        {"copy", editing, nullptr, nullptr, nullptr, {}},
        {"paste", editing, nullptr, nullptr, nullptr, {}},      {"select-all", editing, nullptr, nullptr, nullptr, {}},
        {"minimize", windowAction, nullptr, nullptr, nullptr, {}}, {"close", windowAction, nullptr, nullptr, nullptr, {}},
    };
    // The view is the actions' data; editing and windowAction both cast it back.
    g_action_map_add_action_entries(G_ACTION_MAP(w.window), kWindowActions, G_N_ELEMENTS(kWindowActions), w.view);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    // Only the view is shown, not the window, which stays hidden until ShowWindow while its page
    // already loads.
    gtk_widget_show(GTK_WIDGET(w.view));
    const std::string uri = std::string(kOrigin) + spec.URL;
    webkit_web_view_load_uri(w.view, uri.c_str());
    windows.emplace(spec.Name, w);
  }

  // ---- the status item ----

  static void clicked(GtkMenuItem*, gpointer data) {
    auto* entry = static_cast<std::pair<Impl*, std::function<void()>>*>(data);
    // The click runs as a task, so a slow handler does not block the main thread; an item without
    // a handler does nothing.
    if (entry->second) entry->first->tasks.Spawn(entry->second);
  }

  // GLib calls this when the connection goes, as when setMenu destroys the item, so the pair lives
  // just as long as its menu item.
  static void dropClick(gpointer data, GClosure*) { delete static_cast<std::pair<Impl*, std::function<void()>>*>(data); }

  void setMenu(const std::vector<gui::MenuItem>& items) {
    // The list is a copy of the container's children, so destroying them while walking it does not
    // disturb the walk; only the list itself is left to free.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* c = children; c != nullptr; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
    for (const gui::MenuItem& i : items) {
      GtkWidget* w;
      if (i.Type == gui::MenuItem::Kind::kSeparator) {
        w = gtk_separator_menu_item_new();
      } else {
        w = gtk_menu_item_new_with_label(i.Label.c_str());
        gtk_widget_set_sensitive(w, i.Enabled ? TRUE : FALSE);
        g_signal_connect_data(w, "activate", G_CALLBACK(clicked), new std::pair<Impl*, std::function<void()>>(this, i.OnClick),
                              dropClick, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    // The indicator reads the menu anew from the same object.
    if (indicator != nullptr) app_indicator_set_menu(indicator, GTK_MENU(menu));
  }

  void setIcon(const std::string& png) {
    if (indicator == nullptr || iconDir.empty()) return;
    // A new name each time: indicator hosts cache an image by its path.
    const std::string path = iconDir + "/tray-" + std::to_string(++iconCount) + ".png";
    if (base::WriteFile(path, png, 0600)) return;  // the status item keeps its last icon
    app_indicator_set_icon_full(indicator, path.c_str(), "mirefold");
    // The old image is removed only once the indicator has the new path, so a failed write above
    // leaves the current file in place.
    if (!iconPath.empty()) ::unlink(iconPath.c_str());
    iconPath = path;
  }

  // ---- the application's life ----

  static void onStartup(GApplication*, gpointer data) {
    // The scheme, the handler and the indicator must be in place before flush, because the queued
    // closures may create windows and set the icon.
    auto* self = static_cast<Impl*>(data);
    g_application_hold(G_APPLICATION(self->app));  // hidden windows only: it must not quit
    self->web = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(self->web, kScheme, serveAsset, self, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    // WebKit allows cross-origin requests only to schemes registered for them; scripts or styles
    // fetched in that mode would otherwise be refused.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    self->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(self->content, kHandler, nullptr);
    g_signal_connect(self->content, "script-message-with-reply-received::mirefold", G_CALLBACK(pageCall), self);
    self->makeAppMenu();

    std::string dir = runtimeDir() + "/mirefold-tray-XXXXXX";
    // mkdtemp writes the final name over the X's in dir itself, so the name is copied only after
    // success.
    if (::mkdtemp(dir.data()) != nullptr) self->iconDir = dir;
    self->menu = gtk_menu_new();
    // A new menu has a floating reference; sinking it gives this object one of its own, which
    // teardown releases.
    g_object_ref_sink(self->menu);
    self->indicator = app_indicator_new(gui::kAppID.data(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(self->indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(self->indicator, GTK_MENU(self->menu));
    self->flush();
  }

  static void onActivate(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The first activation is this copy's own start. Later ones come from further copies being
    // started, which GApplication forwards over the session bus.
    if (!self->activated) {
      self->activated = true;
      if (self->options.Started) self->options.Started();
      return;
    }
    if (self->options.SecondInstance) self->options.SecondInstance();
  }

  static void onShutdown(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Cancelled before the Shutdown callback, so that tasks waiting in ask are already released
    // while it runs.
    self->ctx.Cancel();
    if (self->options.Shutdown) self->options.Shutdown();
    // From here on nothing more reaches the windows: they go with the application.
    std::lock_guard lk(self->mu);
    self->ended = true;
  }

  void teardown() {
    // Windows go first, since their views use the content manager and the web context released
    // below. The pointers are still null if onStartup never ran, hence the checks.
    for (auto& [name, w] : windows) gtk_widget_destroy(w.window);
    windows.clear();
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) g_object_unref(menu);
    if (content != nullptr) g_object_unref(content);
    if (web != nullptr) g_object_unref(web);
    if (!iconDir.empty()) {
      // With an error code the removal does not throw; files that cannot be deleted are left
      // behind.
      std::error_code ec;
      std::filesystem::remove_all(iconDir, ec);
    }
    // Last, so that another copy can take the lock only after this one's windows and icons are
    // gone.
    if (lockFD >= 0) ::close(lockFD);
  }
};

// Unlike gtk_init, this reports a missing display instead of ending the process. On success GTK is
// initialised as well.
bool DisplayAvailable() { return gtk_init_check(nullptr, nullptr) == TRUE; }

LinuxShell::LinuxShell() : impl_(std::make_unique<Impl>()) {}

LinuxShell::~LinuxShell() {
  // The cancel must come before the join, which would otherwise wait for tasks that are themselves
  // waiting in ask.
  impl_->ctx.Cancel();
  impl_->tasks.Join();
}

void LinuxShell::CreateWindow(const gui::WindowSpec& spec) {
  (void)impl_->post([i = impl_.get(), spec] { i->createWindow(spec); });  // dropped only once quitting
}

// The name is copied because the closure may run after the caller's text is gone. An unknown name
// is ignored.
void LinuxShell::ShowWindow(std::string_view name) {
  (void)impl_->post([i = impl_.get(), n = std::string(name)] {  // dropped only once quitting
    if (Window* w = i->find(n)) gtk_window_present(GTK_WINDOW(w->window));
  });
}

void LinuxShell::HideWindow(std::string_view name) {
  (void)impl_->post([i = impl_.get(), n = std::string(name)] {  // dropped only once quitting
    if (Window* w = i->find(n)) gtk_widget_hide(w->window);
  });
}

void LinuxShell::SetIcon(std::string png) {
  (void)impl_->post([i = impl_.get(), png = std::move(png)] { i->setIcon(png); });  // dropped only once quitting
}

void LinuxShell::SetTooltip(std::string text) {
  (void)impl_->post([i = impl_.get(), text = std::move(text)] {  // dropped only once quitting
    // An indicator has no tooltip of its own, so the text becomes its title.
    if (i->indicator != nullptr) app_indicator_set_title(i->indicator, text.c_str());
  });
}

void LinuxShell::SetMenu(std::vector<gui::MenuItem> items) {
  (void)impl_->post([i = impl_.get(), items = std::move(items)] { i->setMenu(items); });  // dropped only once quitting
}

void LinuxShell::Emit(std::string_view name, std::string payloadJSON) {
  // The name is marshalled into a quoted literal, but the payload is inserted as it stands and so
  // must already be valid JSON. The leading test makes the event do nothing in a page that has not
  // yet set up its receiver.
  std::string script = "window.__mirefold && window.__mirefold.emit(" + jsonx::Marshal(jsonx::Value(name)) + ", " +
                       payloadJSON + ");";
  (void)impl_->post([i = impl_.get(), script = std::move(script)] {  // dropped only once quitting
    // Hidden windows get the event too, so their pages are up to date when shown again.
    for (auto& [n, w] : i->windows) {
      webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
}

namespace {

struct Chooser {
  GtkFileChooserAction action;
  // Turns on the overwrite question and the suggested file name, which only a save dialog uses.
  bool save;
};

void chooserResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* done = static_cast<std::function<void(base::Result<std::string>)>*>(data);
  // Stays empty when the dialog is cancelled or gives no local file name; both are reported as a
  // success with an empty path, not as an error.
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = f;
      g_free(f);
    }
  }
  (*done)(path);
  // A dialog answers once, so the callback and the dialog, both made in choose, end here.
  delete done;
  g_object_unref(dialog);
}

}  // namespace

// Shows a dialog on the main thread while the calling thread waits. The closure returns as soon as
// the dialog is up, and the answer comes later from chooserResponse, so the main loop keeps
// running meanwhile. The outer result tells whether an answer came at all, the inner one is the
// dialog's own.
static base::Result<std::string> choose(LinuxShell::Impl& impl, const gui::Dialog& d, Chooser how) {
  base::Result<base::Result<std::string>> got = impl.ask<base::Result<std::string>>(
      [&impl, d, how](std::function<void(base::Result<std::string>)> give) {
        // An unknown parent name gives a dialog without a parent window.
        Window* parent = impl.find(d.Parent);
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            d.Title.empty() ? nullptr : d.Title.c_str(), parent != nullptr ? GTK_WINDOW(parent->window) : nullptr,
            how.action, d.Button.empty() ? nullptr : d.Button.c_str(), nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_create_folders(chooser, TRUE);
        gtk_file_chooser_set_select_multiple(chooser, FALSE);
        if (!d.Folder.empty()) gtk_file_chooser_set_current_folder(chooser, d.Folder.c_str());
        if (how.save) {
          gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
          if (!d.FileName.empty()) gtk_file_chooser_set_current_name(chooser, d.FileName.c_str());
        }
        for (const gui::FileFilter& f : d.Filters) {
          GtkFileFilter* filter = gtk_file_filter_new();
          gtk_file_filter_set_name(filter, f.Name.c_str());
          gtk_file_filter_add_pattern(filter, f.Pattern.c_str());
          gtk_file_chooser_add_filter(chooser, filter);
        }
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        g_signal_connect(dialog, "response", G_CALLBACK(chooserResponse),
                         new std::function<void(base::Result<std::string>)>(std::move(give)));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
      });
  // No answer came because the application ended; otherwise the inner result is handed on.
  if (!got) return std::unexpected(got.error());
  return std::move(*got);
}

base::Result<std::string> LinuxShell::ChooseFolder(const gui::Dialog& dialog) {
  return choose(*impl_, dialog, {GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false});
}
base::Result<std::string> LinuxShell::SaveFile(const gui::Dialog& dialog) {
  return choose(*impl_, dialog, {GTK_FILE_CHOOSER_ACTION_SAVE, true});
}
base::Result<std::string> LinuxShell::OpenFile(const gui::Dialog& dialog) {
  return choose(*impl_, dialog, {GTK_FILE_CHOOSER_ACTION_OPEN, false});
}

void LinuxShell::OpenURL(std::string url) {
  (void)impl_->post([url = std::move(url)] {  // dropped only once quitting
    GError* err = nullptr;
    // A browser that cannot be started leaves the page as it was.
    if (!gtk_show_uri_on_window(nullptr, url.c_str(), GDK_CURRENT_TIME, &err)) g_clear_error(&err);
  });
}

// A window shown on Linux is raised by the window manager already (present), and a dialog with
// a parent comes up above it; there is no separate application to bring forward.
void LinuxShell::Activate() {}

void LinuxShell::Quit() {
  (void)impl_->post([i = impl_.get()] { g_application_quit(G_APPLICATION(i->app)); });  // already quitting
}

base::Context LinuxShell::Context() { return impl_->ctx; }

base::Error LinuxShell::Run(gui::ShellOptions options) {
  Impl& i = *impl_;
  // Stored before the application exists, because its callbacks and the tasks read the options
  // without a lock.
  i.options = std::move(options);
  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  GError* err = nullptr;
  // Only a probe: with a session bus GApplication itself finds an earlier copy by the id, without
  // one the lock file has to. The connection is released at once.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    g_clear_error(&err);
    // Without a session bus the application cannot be found by its id: a lock file keeps a
    // second copy from starting beside the first.
    const std::string path = runtimeDir() + "/" + i.options.ID + ".lock";
    // Close-on-exec matters for the lock: a started program that inherited the descriptor would
    // keep it held after this one ends. O_NOFOLLOW refuses a symbolic link in the file's place.
    i.lockFD = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (i.lockFD < 0) return base::Error::New("the desktop shell's lock file " + path + " could not be opened");
    // Non-blocking, so a second copy reports at once instead of waiting for the first to end.
    if (::flock(i.lockFD, LOCK_EX | LOCK_NB) != 0) {
      ::close(i.lockFD);
      i.lockFD = -1;
      return kErrAlreadyRunning;
    }
    flags = G_APPLICATION_NON_UNIQUE;
  } else {
    g_object_unref(bus);
  }
  i.app = gtk_application_new(i.options.ID.c_str(), flags);
  g_signal_connect(i.app, "startup", G_CALLBACK(Impl::onStartup), &i);
  g_signal_connect(i.app, "activate", G_CALLBACK(Impl::onActivate), &i);
  g_signal_connect(i.app, "shutdown", G_CALLBACK(Impl::onShutdown), &i);
  // Blocks until the application quits. With a session bus, a second copy only forwards its
  // activation to the first and returns from here without onStartup or onShutdown having run.
  const int status = g_application_run(G_APPLICATION(i.app), 0, nullptr);
  {
    // Set here as well for a run that never reached onShutdown, so that post refuses from now on.
    std::lock_guard lk(i.mu);
    i.ended = true;
  }
  i.ctx.Cancel();
  // Joined before teardown, because the tasks hold a pointer to this object and may still be
  // calling post.
  i.tasks.Join();
  i.teardown();
  g_object_unref(i.app);
  i.app = nullptr;
  if (status != 0) return base::Error::New("the desktop shell ended with status " + std::to_string(status));
  return {};
}

base::Result<bool> LinuxShell::VisibleForTest(std::string_view name) {
  return impl_->ask<bool>([i = impl_.get(), n = std::string(name)](std::function<void(bool)> give) {
    Window* w = i->find(n);
    // A window that does not exist counts as not visible.
    give(w != nullptr && gtk_widget_get_visible(w->window));
  });
}

namespace {
void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* give = static_cast<std::function<void(base::Result<std::string>)>*>(data);
  GError* err = nullptr;
  // Null means that the script failed, and err then normally says why.
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (v == nullptr) {
    (*give)(std::unexpected(base::Error::New(err != nullptr ? err->message : "the script failed")));
    g_clear_error(&err);
  } else {
    // A result without a JSON form is reported as "null".
    char* json = jsc_value_to_json(v, 0);
    (*give)(std::string(json != nullptr ? json : "null"));
    g_free(json);
    g_object_unref(v);
  }
  // Allocated by EvaluateForTest for this one completion.
  delete give;
}

void snapshotted(GObject* source, GAsyncResult* result, gpointer data) {
  auto* give = static_cast<std::function<void(base::Result<std::string>)>*>(data);
  GError* err = nullptr;
  cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (s == nullptr) {
    (*give)(std::unexpected(base::Error::New(err != nullptr ? err->message : "no snapshot")));
    g_clear_error(&err);
  } else {
    std::string png;
    // Cairo hands over the PNG in pieces; each is appended to the string passed as the closure.
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int length) {
          static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
          return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(s);
    (*give)(std::move(png));
  }
  delete give;
}
}  // namespace

base::Result<std::string> LinuxShell::EvaluateForTest(std::string_view name, std::string script) {
  base::Result<base::Result<std::string>> got = impl_->ask<base::Result<std::string>>(
      [i = impl_.get(), n = std::string(name), script = std::move(script)](
          std::function<void(base::Result<std::string>)> give) {
        Window* w = i->find(n);
        // A missing window is answered on the spot; otherwise the answer comes from evaluated when
        // the script has finished.
        if (w == nullptr) return give(std::unexpected(base::Error::New("no window " + n)));
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, evaluated,
                                            new std::function<void(base::Result<std::string>)>(std::move(give)));
      });
  if (!got) return std::unexpected(got.error());
  return std::move(*got);
}

base::Result<std::string> LinuxShell::ScreenshotForTest(std::string_view name) {
  base::Result<base::Result<std::string>> got = impl_->ask<base::Result<std::string>>(
      [i = impl_.get(), n = std::string(name)](std::function<void(base::Result<std::string>)> give) {
        Window* w = i->find(n);
        if (w == nullptr) return give(std::unexpected(base::Error::New("no window " + n)));
        // Captures only the part of the page that is visible in the view, not its full length.
        webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                     snapshotted, new std::function<void(base::Result<std::string>)>(std::move(give)));
      });
  if (!got) return std::unexpected(got.error());
  return std::move(*got);
}

}  // namespace mirefold::platform
