// The GTK 3 + WebKitGTK side of the shell: windows, web views, the asset scheme, both
// bridges, navigation, downloads, the application and window handles and the test hook.
// Every GTK and WebKit call below runs on the main thread; other threads reach it through
// dispatch() and run_on_main().
#include "shell/shell.h"

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/env.h"
#include "core/log.h"
#include "shell/asset_server.h"
#include "shell/bridge_protocol.h"
#include "shell/command_thread.h"
#include "shell/download_path.h"
#include "shell/main_thread.h"
#include "shell/navigation_policy.h"
#include "shell/test_hook.h"

namespace velamor {

// Names the operation for the "not allowed" error text; "unknown" is returned only for a value
// outside the enum.
const char* window_operation_name(WindowOperation op) {
  switch (op) {
    case WindowOperation::close:
      return "close";
    case WindowOperation::minimize:
      return "minimize";
    case WindowOperation::set_always_on_top:
      return "set_always_on_top";
    case WindowOperation::set_size:
      return "set_size";
    case WindowOperation::start_drag:
      return "start_drag";
  }
  return "unknown";
}

namespace {

// Owns a GObject reference.
template <class T>
struct GObjectPtr {
  T* ptr = nullptr;
  GObjectPtr() = default;
  // Takes over a reference the caller already owns; a null pointer is allowed and nothing is
  // released for it.
  explicit GObjectPtr(T* p) : ptr(p) {}
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() {
    if (ptr) g_object_unref(ptr);
  }
};

// Collects a GError through &ptr and frees it when it goes out of scope. text gives the error's
// message, or the fallback when the call set no error.
struct GErrorPtr {
  GError* ptr = nullptr;
  ~GErrorPtr() {
    if (ptr) g_error_free(ptr);
  }
  std::string text(const char* fallback) const { return ptr ? ptr->message : fallback; }
};

// The last button press on a view, in root coordinates and with its event time. on_drag starts the
// window move from it, because the bridge message arrives after the press itself.
struct LastPress {
  guint button = 0;
  gdouble x_root = 0;
  gdouble y_root = 0;
  guint32 time = 0;
};

// One window with its web view. Never freed: responders and handles refer to it by index,
// and a closed window only clears its pointers.
class ShellCore;

struct ViewEntry {
  ShellCore* core = nullptr;  // outlives every entry
  // Position in entries_. Responders and window handles carry this index, not a pointer.
  size_t index = 0;
  WindowDefinition definition;
  // Copied from the access rules whose label matches; the constructor gives a window with no match
  // rules that allow nothing.
  AccessRules rules;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  uint64_t generation = 0;  // counts committed page loads
  // Overwritten by press_cb on every press in the view.
  LastPress press;
  // Events the current page has a listener for, and the held events it has none for yet.
  std::set<std::string> listened;
  std::deque<std::pair<std::string, std::string>> held;  // event name, script
};

// Answers one page call by queuing a script for the view index and page generation it was made
// for. If the page has committed a new load since then, flush_out finds no match and the answer is
// dropped.
class BridgeResponder final : public CommandResponder {
 public:
  BridgeResponder(std::weak_ptr<ShellCore> core, size_t view, uint64_t generation, uint64_t id,
                  std::string command)
      : core_(std::move(core)),
        view_(view),
        generation_(generation),
        id_(id),
        command_(std::move(command)) {}
  // A call dropped without an answer still settles the page's promise.
  ~BridgeResponder() override {
    // This reject goes through the same exchange on answered_, so a responder that already
    // answered posts nothing more.
    if (!answered_.load()) reject("command " + command_ + " ended without an answer");
  }
  void resolve(std::string result_json) override;
  void reject(std::string error_text) override;

 private:
  std::weak_ptr<ShellCore> core_;
  size_t view_;
  uint64_t generation_;
  uint64_t id_;
  std::string command_;
  // Atomic because resolve, reject and the destructor can run on different threads; the exchange
  // lets only the first of them post.
  std::atomic<bool> answered_{false};
};

// Window operations for one view index. Each call locks the core only while it runs and does its
// work on the main thread through run.
class GtkWindowHandle final : public WindowHandle {
 public:
  GtkWindowHandle(std::weak_ptr<ShellCore> core, size_t view)
      : core_(std::move(core)), view_(view) {}
  Result<> set_size(double width, double height) override;
  Result<> minimize() override;
  Result<> close() override;
  Result<> start_drag() override;
  Result<> set_always_on_top(bool on_top) override;

 private:
  // On the main thread it checks, in this order, that the view exists, that its rules allow op and
  // that its window is still open; only then does work run.
  Result<> run(WindowOperation op, std::function<Result<>(ViewEntry&)> work);
  std::weak_ptr<ShellCore> core_;
  size_t view_;
};

// Given to commands and to the setup hook. It holds the core weakly, so an emit after the core is
// gone does nothing.
class GtkAppHandle final : public AppHandle {
 public:
  explicit GtkAppHandle(std::weak_ptr<ShellCore> core, std::string identifier)
      : core_(std::move(core)), identifier_(std::move(identifier)) {}
  void emit(const std::string& name, const std::string& payload_json) const override;
  std::optional<std::filesystem::path> app_data_dir() const override;
  std::optional<std::filesystem::path> app_local_data_dir() const override;
  Result<> open_with_default_handler(const std::string& path_or_url) const override;
  Result<> copy_to_clipboard(const std::string& text) const override;

 private:
  std::weak_ptr<ShellCore> core_;
  std::string identifier_;
};

// Opens a URL or a path with the desktop's default handler. Main thread.
Result<> open_default(const std::string& target) {
  std::string uri;
  std::string scheme = uri_scheme(target);
  // A text that does not start with '/' and has a scheme of two or more letters is passed on as a
  // URI; anything else is a path. So a one-letter prefix such as "C:" counts as a path.
  if (!target.empty() && target.front() != '/' && scheme.size() > 1) {
    uri = target;
  } else {
    // A relative path resolves against the current directory, and an empty target means that
    // directory itself.
    gchar* absolute = g_canonicalize_filename(target.empty() ? "." : target.c_str(), nullptr);
    GErrorPtr error;
    gchar* file_uri = g_filename_to_uri(absolute, nullptr, &error.ptr);
    g_free(absolute);
    if (file_uri == nullptr) return Err{error.text("cannot form a URI for the path")};
    uri = file_uri;
    g_free(file_uri);
  }
  GdkDisplay* display = gdk_display_get_default();
  // Without a display the launch goes ahead with a null launch context.
  GObjectPtr<GdkAppLaunchContext> context(display ? gdk_display_get_app_launch_context(display)
                                                  : nullptr);
  GErrorPtr error;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(context.ptr),
                                         &error.ptr)) {
    return Err{error.text("cannot open the default handler")};
  }
  return success();
}

// The clipboard's own copy of the text. After set_with_data succeeds GTK owns it and frees it
// through clipboard_clear once the data is no longer needed.
struct ClipboardText {
  std::string text;
};

// Called by GTK each time another program asks for the text; every text target is served from the
// same copy.
void clipboard_get(GtkClipboard*, GtkSelectionData* data, guint, gpointer owner) {
  const auto* content = static_cast<const ClipboardText*>(owner);
  gtk_selection_data_set_text(data, content->text.data(), static_cast<gint>(content->text.size()));
}

void clipboard_clear(GtkClipboard*, gpointer owner) { delete static_cast<ClipboardText*>(owner); }

// Main thread.
Result<> set_clipboard(const std::string& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return Err{"the clipboard is not available: no display"};
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return Err{"the clipboard is not available"};
  // The length is passed to GTK as a gint, so text longer than G_MAXINT cannot be handed over.
  if (text.size() > static_cast<size_t>(G_MAXINT)) return Err{"the text is too long to copy"};

  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  // set_with_data takes an array of targets, so the text targets are turned into a table that is
  // needed only for that call and is freed right after it.
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  auto* owner = new ClipboardText{text};
  gboolean taken = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count),
                                               clipboard_get, clipboard_clear, owner);
  gtk_target_table_free(targets, count);
  if (!taken) {
    delete owner;
    return Err{"could not take ownership of the clipboard"};
  }
  // Lets a clipboard manager keep the text after the program ends.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  gtk_clipboard_store(clipboard);
  return success();
}

// Owns the windows, the shared web context and the command thread, and carries answers and events
// from any thread to the pages. Scripts go into outbox_ under out_mutex_, and one dispatched flush
// runs them on the main thread. It also serves as the host of the test hook.
class ShellCore final : public std::enable_shared_from_this<ShellCore>, public TestHookHost {
 public:
  ShellCore(const ApplicationContext& context, bool link_opener, CommandHandler handler)
      : identity_(context.identity),
        assets_(context.assets),
        link_opener_(link_opener),
        handler_(std::move(handler)) {
    // One entry per window definition, in order, so index 0 is the first window; the test hook and
    // the load state treat it as the main one.
    for (const auto& window : context.windows) {
      auto entry = std::make_unique<ViewEntry>();
      entry->core = this;
      entry->index = entries_.size();
      entry->definition = window;
      // When several rule sets share a label, the last one wins.
      for (const auto& rules : context.access) {
        if (rules.window_label == window.label) entry->rules = rules;
      }
      // The label can still differ after the loop only when no rule set matched.
      if (entry->rules.window_label != window.label) {
        // A window without rules reaches nothing.
        entry->rules = AccessRules{window.label, false, false, false, {}};
      }
      entries_.push_back(std::move(entry));
    }
  }

  // Kept out of the constructor because weak_from_this is empty until a shared_ptr owns the core.
  // Call it right after make_shared and before anything uses app().
  void init_handle() {
    app_ = std::make_shared<GtkAppHandle>(weak_from_this(), identity_.identifier);
  }
  const AppHandlePtr& app() const { return app_; }
  CommandThread& commands() { return commands_; }

  Result<> build();
  void quit_if_no_window();

  // Null for an index past the end. Entries are never removed, so an index that was valid once
  // stays valid.
  ViewEntry* entry(size_t index) {
    return index < entries_.size() ? entries_[index].get() : nullptr;
  }

  // Page-bound scripts: answers go to one page load of one view, events to every view.
  void post_answer(size_t view, uint64_t generation, std::string script) {
    // An answer is bound to one view and one page load; the event fields stay empty.
    queue_out({view, generation, std::move(script), false, {}});
  }
  void post_event(const std::string& name, const std::string& payload_json) {
    // Broadcast to every open view. The name travels with the script so that flush_out can hold
    // the event for views that do not listen yet.
    queue_out({0, 0, event_script(name, payload_json), true, name});
  }

  // TestHookHost
  Result<std::string> wait_loaded(std::chrono::milliseconds timeout) override;
  Result<std::string> eval(const std::string& script) override;
  // Test-hook events take the same route as the program's own, through the app handle.
  void emit(const std::string& event, const std::string& payload_json) override {
    app_->emit(event, payload_json);
  }
  Result<std::string> window_info() override;
  Result<> load_foreign(const std::string& html, const std::string& base_uri) override;

 private:
  struct Outgoing {
    size_t view;
    uint64_t generation;
    std::string script;
    bool broadcast;
    std::string event;  // the event's name; empty for answers
  };

  // Only the first item queued since the last flush dispatches a flush, and later items ride along
  // with it, so a burst of answers costs one main-loop turn. The flush holds the core only weakly.
  void queue_out(Outgoing item) {
    bool schedule = false;
    {
      std::lock_guard lock(out_mutex_);
      outbox_.push_back(std::move(item));
      if (!flush_scheduled_) flush_scheduled_ = schedule = true;
    }
    if (schedule) {
      dispatch([weak = weak_from_this()] {
        if (auto core = weak.lock()) core->flush_out();
      });
    }
  }

  // The outbox is swapped out and the flag cleared under the lock before any script runs. Items
  // queued while scripts run therefore schedule a new flush and are not lost. Items run in the
  // order they were queued.
  void flush_out() {
    std::deque<Outgoing> items;
    {
      std::lock_guard lock(out_mutex_);
      items.swap(outbox_);
      flush_scheduled_ = false;
    }
    for (auto& item : items) {
      for (auto& e : entries_) {
        if (e->view == nullptr) continue;
        // An answer reaches only its own view, and only while the view is still on the page load
        // it was made for; a committed load since then skips it.
        if (!item.broadcast && (e->index != item.view || e->generation != item.generation)) {
          continue;
        }
        // Only events named by is_held_until_listened wait for a listener. Any other event is sent
        // whether the page listens or not.
        if (!item.event.empty() && is_held_until_listened(item.event) &&
            !e->listened.contains(item.event)) {
          hold(*e, item.event, item.script);
          continue;
        }
        evaluate(*e, item.script);
      }
    }
  }

  static void evaluate(ViewEntry& e, const std::string& script) {
    // No callback is given, so the script's result and any error it raises are not seen here.
    webkit_web_view_evaluate_javascript(e.view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Keeps the latest kHeldPerEvent events of a name for a page that does not listen yet.
  static void hold(ViewEntry& e, const std::string& event, const std::string& script) {
    constexpr size_t kHeldPerEvent = 64;
    size_t same = 0;
    for (const auto& [name, _] : e.held) same += name == event ? 1 : 0;
    // At the cap the oldest held event of this name is dropped, so a 65th event removes the first
    // and the count stays at 64. Events of other names are untouched.
    if (same >= kHeldPerEvent) {
      for (auto it = e.held.begin(); it != e.held.end(); ++it) {
        if (it->first == event) {
          e.held.erase(it);
          break;
        }
      }
    }
    e.held.emplace_back(event, script);
  }

  // The page now listens to `event`: what was held for it arrives first, in order.
  static void on_listen(ViewEntry& e, const std::string& event) {
    // A repeated listen for the same event does nothing, so held events are handed over only once
    // per page load.
    if (!e.listened.insert(event).second) return;
    std::deque<std::pair<std::string, std::string>> rest;
    // Matching events run at once in the order they were held; all others move to the new deque in
    // their order.
    for (auto& [name, script] : e.held) {
      if (name == event) {
        evaluate(e, script);
      } else {
        rest.emplace_back(std::move(name), std::move(script));
      }
    }
    e.held.swap(rest);
  }

  Result<> build_window(ViewEntry& entry);
  void on_message(ViewEntry& entry, const std::string& text);
  void on_invoke(ViewEntry& entry, PageMessage message);
  void on_drag(ViewEntry& entry);
  gboolean on_decide_policy(ViewEntry& entry, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type);
  void on_load_changed(ViewEntry& entry, WebKitLoadEvent event);
  void serve(WebKitURISchemeRequest* request);
  void on_download(WebKitDownload* download);

  static void scheme_cb(WebKitURISchemeRequest* request, gpointer self);
  static void message_cb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer e);
  static gboolean policy_cb(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                            gpointer e);
  static void load_cb(WebKitWebView*, WebKitLoadEvent event, gpointer e);
  static gboolean press_cb(GtkWidget*, GdkEventButton* event, gpointer e);
  static void destroy_cb(GtkWidget*, gpointer e);
  static gboolean draw_cb(GtkWidget*, cairo_t* cr, gpointer);
  static gboolean crashed_cb(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer);
  static void download_cb(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean destination_cb(WebKitDownload* download, gchar* suggested, gpointer);
  static void download_failed_cb(WebKitDownload* download, GError*, gpointer);
  static GtkWidget* create_cb(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  AppIdentity identity_;
  const AssetTable* assets_;
  bool link_opener_;
  CommandHandler handler_;
  AppHandlePtr app_;
  CommandThread commands_;
  std::vector<std::unique_ptr<ViewEntry>> entries_;  // main thread only, never shrinks
  // Shared by every view, so all windows use one data manager and one handler for the asset
  // scheme.
  WebKitWebContext* web_context_ = nullptr;

  std::mutex out_mutex_;
  std::deque<Outgoing> outbox_;
  // True from the dispatch of a flush until that flush swaps the outbox out; guarded by
  // out_mutex_.
  bool flush_scheduled_ = false;

  // The main window's load state, for the test hook.
  std::string foreign_uri_;  // the one foreign page the test hook may show (main thread)

  std::mutex load_mutex_;
  std::condition_variable load_changed_;
  // Set when the main view finishes a load, cleared by its next commit or by load_foreign;
  // wait_loaded waits for it on load_changed_.
  bool main_loaded_ = false;
  std::string main_uri_;

  friend class GtkWindowHandle;
};

// ---------------------------------------------------------------------------------------
// Building the windows

Result<> ShellCore::build() {
  // Must run after init_handle, since the data folder is read through app_.
  if (assets_ == nullptr) return Err{"the application context holds no assets"};
  std::optional<std::filesystem::path> data = app_->app_local_data_dir();
  WebKitWebsiteDataManager* manager = nullptr;
  if (data) {
    std::string cache_base;
    // Only an absolute XDG_CACHE_HOME is used, then HOME/.cache; with neither, the cache goes
    // under the data folder. For HOME "/home/u" and identifier "app" the cache is
    // /home/u/.cache/app.
    if (auto xdg = env_text("XDG_CACHE_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
      cache_base = *xdg;
    } else if (auto home = env_text("HOME"); home && !home->empty()) {
      cache_base = *home + "/.cache";
    }
    std::string data_dir = (*data / "webview").string();
    std::string cache_dir =
        cache_base.empty() ? data_dir + "/cache" : cache_base + "/" + identity_.identifier;
    manager = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(),
                     "base-cache-directory", cache_dir.c_str(), nullptr));
  } else {
    // Without a data folder nothing the pages store outlives the process.
    manager = webkit_website_data_manager_new_ephemeral();
  }
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Every request under ASSET_SCHEME, from any view, reaches serve through scheme_cb with this
  // core.
  webkit_web_context_register_uri_scheme(web_context_, ASSET_SCHEME, scheme_cb, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // A secure, CORS-enabled origin: module scripts, fetch and the async clipboard work there.
  webkit_security_manager_register_uri_scheme_as_secure(security, ASSET_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ASSET_SCHEME);
  g_signal_connect(web_context_, "download-started", G_CALLBACK(download_cb), this);

  for (auto& e : entries_) {
    // The first failure is returned, and later windows are not built.
    if (auto built = build_window(*e); !built.ok()) return built;
  }
  return success();
}

Result<> ShellCore::build_window(ViewEntry& entry) {
  const WindowDefinition& def = entry.definition;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  entry.window = GTK_WINDOW(window);
  gtk_window_set_title(entry.window, def.title.c_str());
  gtk_window_set_role(entry.window, def.label.c_str());
  gtk_window_set_default_size(entry.window, def.width, def.height);
  gtk_window_set_resizable(entry.window, def.resizable);
  gtk_window_set_decorated(entry.window, def.decorations);
  gtk_window_set_keep_above(entry.window, def.always_on_top);
  gtk_window_set_focus_on_map(entry.window, def.focus);
  gtk_window_set_accept_focus(entry.window, TRUE);
  if (def.centred) gtk_window_set_position(entry.window, GTK_WIN_POS_CENTER);

  GdkGeometry geometry{};
  int hints = 0;
  // A bound given on one side only gets a default for the other: 1 for a minimum and G_MAXSHORT
  // for a maximum. A min_width of 400 alone gives a minimum of 400 by 1.
  if (def.min_width || def.min_height) {
    geometry.min_width = def.min_width.value_or(1);
    geometry.min_height = def.min_height.value_or(1);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (def.max_width || def.max_height) {
    geometry.max_width = def.max_width.value_or(G_MAXSHORT);
    geometry.max_height = def.max_height.value_or(G_MAXSHORT);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) {
    gtk_window_set_geometry_hints(entry.window, nullptr, &geometry,
                                  static_cast<GdkWindowHints>(hints));
  }

  // Transparency needs an RGBA visual, used when the screen has one, and a window that paints
  // itself; draw_cb then clears the background.
  if (def.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "draw", G_CALLBACK(draw_cb), nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The signal detail must equal the handler name registered on the next line. The entry is passed
  // as user data, and since entries are never freed the pointer stays valid.
  g_signal_connect(content, "script-message-received::velamor", G_CALLBACK(message_cb), &entry);
  webkit_user_content_manager_register_script_message_handler(content, BRIDGE_HANDLER_NAME);
  // Only the top frame gets the bridge, and it runs before any page script, so window.__VELAMOR__
  // exists when the page starts.
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* view_widget = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content, nullptr));
  g_object_unref(content);
  entry.view = WEBKIT_WEB_VIEW(view_widget);

  WebKitSettings* settings = webkit_web_view_get_settings(entry.view);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Developer tools depend only on whether VELAMOR_DEVTOOLS is set; its value is not read.
  webkit_settings_set_enable_developer_extras(settings, env_text("VELAMOR_DEVTOOLS").has_value());
  if (env_text("VELAMOR_TEST_HOOK")) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }

  if (def.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(entry.view, &clear);
  }

  g_signal_connect(view_widget, "decide-policy", G_CALLBACK(policy_cb), &entry);
  g_signal_connect(view_widget, "load-changed", G_CALLBACK(load_cb), &entry);
  g_signal_connect(view_widget, "button-press-event", G_CALLBACK(press_cb), &entry);
  // No entry is passed: crashed_cb needs only the view it receives.
  g_signal_connect(view_widget, "web-process-terminated", G_CALLBACK(crashed_cb), nullptr);
  // create_cb returns null, so the page never gets a second web view; new-window links are judged
  // in on_decide_policy.
  g_signal_connect(view_widget, "create", G_CALLBACK(create_cb), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(destroy_cb), &entry);

  gtk_container_add(GTK_CONTAINER(window), view_widget);
  std::string uri = std::string(ASSET_ORIGIN) + "/" + def.page;
  webkit_web_view_load_uri(entry.view, uri.c_str());
  gtk_widget_show(view_widget);
  // A hidden window is built and loaded just the same.
  if (def.visible) {
    gtk_widget_show(window);
    if (def.focus) {
      gtk_window_present(entry.window);
      gtk_widget_grab_focus(view_widget);
    }
  }
  return success();
}

gboolean ShellCore::draw_cb(GtkWidget*, cairo_t* cr, gpointer) {
  // The window has no background of its own; whatever the page leaves clear stays clear.
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  // FALSE lets the window's child, the web view, draw over the cleared background.
  return FALSE;
}

// The entry stays in entries_ with null pointers, which later uses check. Closing the last open
// window ends the main loop.
void ShellCore::destroy_cb(GtkWidget*, gpointer e) {
  auto* entry = static_cast<ViewEntry*>(e);
  entry->window = nullptr;
  entry->view = nullptr;
  entry->core->quit_if_no_window();
}

void ShellCore::quit_if_no_window() {
  for (const auto& e : entries_) {
    if (e->window != nullptr) return;
  }
  // A hidden window still has its pointer, so it counts as open and keeps the loop running.
  gtk_main_quit();
}

gboolean ShellCore::crashed_cb(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  log_line(std::string("[ui] the web process ended (") +
           (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory") +
           "); reloading the page");
  // The reload commits a new load, so the generation moves on and answers to calls of the ended
  // page are dropped.
  webkit_web_view_reload(view);
  return TRUE;
}

// ---------------------------------------------------------------------------------------
// Assets

void ShellCore::scheme_cb(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<ShellCore*>(self)->serve(request);
}

void ShellCore::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  ServedAsset asset;
  // A request with another host, a port or user info fails is_embedded_uri and gets 404 without an
  // asset lookup.
  if (uri == nullptr || !is_embedded_uri(uri)) {
    asset = {404, "text/plain", "404 Not Found"};
  } else {
    const char* path = webkit_uri_scheme_request_get_path(request);
    asset = serve_asset(*assets_, path ? path : "/");
  }
  // The body is copied into the GBytes, so asset may go out of scope before WebKit reads the
  // stream.
  GBytes* bytes = g_bytes_new(asset.body.data(), asset.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", asset.mime.c_str());
  // Sent with every response, the 404 included.
  soup_message_headers_replace(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---------------------------------------------------------------------------------------
// Bridge

void ShellCore::message_cb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer e) {
  auto* entry = static_cast<ViewEntry*>(e);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only string messages are read; any other value is dropped without a log line.
  if (value == nullptr || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  // Exceptions must not cross back into the C signal emission, so they are logged here and go no
  // further.
  try {
    entry->core->on_message(*entry, message);
  } catch (const std::exception& ex) {
    log_line(std::string("[ui] bridge message failed: ") + ex.what());
  }
}

void ShellCore::on_message(ViewEntry& entry, const std::string& text) {
  if (entry.view == nullptr) return;
  const char* uri = webkit_web_view_get_uri(entry.view);
  // The handler serves every page the view shows, so a message counts only while the view's
  // current page is an embedded one.
  if (uri == nullptr || !is_embedded_uri(uri)) {
    log_line(std::string("[ui] refused a bridge message from ") + (uri ? uri : "(no page)"));
    return;
  }
  auto message = parse_page_message(text);
  if (!message.ok()) {
    log_line("[ui] bad bridge message: " + message.error());
    return;
  }
  switch (message->kind) {
    case PageMessage::Kind::invoke:
      on_invoke(entry, std::move(message).value());
      break;
    case PageMessage::Kind::drag:
      // Both drag and the double-click maximise need the window's drag_region rule; without it
      // these messages are ignored.
      if (entry.rules.drag_region) on_drag(entry);
      break;
    case PageMessage::Kind::listen:
      on_listen(entry, message->name);
      break;
    case PageMessage::Kind::toggle_maximize:
      if (entry.rules.drag_region && entry.window != nullptr) {
        if (gtk_window_is_maximized(entry.window)) {
          gtk_window_unmaximize(entry.window);
        } else {
          gtk_window_maximize(entry.window);
        }
      }
      break;
  }
}

void ShellCore::on_invoke(ViewEntry& entry, PageMessage message) {
  // The responder is bound to the current generation first, so even the immediate rejection below
  // goes to this page load.
  auto responder = std::make_shared<BridgeResponder>(weak_from_this(), entry.index,
                                                     entry.generation, message.id, message.name);
  // A window whose rules deny program commands gets the same answer as for an unknown command, so
  // the page cannot tell the two apart.
  if (!entry.rules.program_commands || !handler_) {
    responder->reject(command_not_found_error(message.name));
    return;
  }
  CommandCall call{std::move(message.name), std::move(message.payload), app_,
                   std::make_shared<GtkWindowHandle>(weak_from_this(), entry.index), responder};
  // The handler runs on the command thread in arrival order. The task keeps its own responder, so
  // it can still reject after the handler has taken call.
  commands_.post([this, call = std::move(call), responder]() mutable {
    std::string name = call.name;
    bool handled = false;
    try {
      // A handler that returns true owns the answer. If it drops the responder without answering,
      // the responder's destructor rejects the call.
      handled = handler_(call);
    } catch (const std::exception& e) {
      responder->reject("command " + name + " failed: " + e.what());
      return;
    } catch (...) {
      responder->reject("command " + name + " failed");
      return;
    }
    if (!handled) responder->reject(command_not_found_error(name));
  });
}

// Which mouse buttons the pointer holds now. Main thread.
GdkModifierType pointer_buttons(GtkWindow* window, double* x_root, double* y_root) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return GdkModifierType(0);
  GdkScreen* screen = nullptr;
  gint x = 0, y = 0;
  // The position comes from the device, and the button mask from the root window of the pointer's
  // screen, or of the default screen when none is reported.
  gdk_device_get_position(pointer, &screen, &x, &y);
  if (x_root) *x_root = x;
  if (y_root) *y_root = y;
  GdkModifierType mask = GdkModifierType(0);
  GdkWindow* root = gdk_screen_get_root_window(screen ? screen : gdk_screen_get_default());
  gdk_window_get_device_position(root, pointer, nullptr, nullptr, &mask);
  return mask;
}

void ShellCore::on_drag(ViewEntry& entry) {
  if (entry.window == nullptr) return;
  // A quick click may have ended before the message arrived; a move started then would follow
  // the pointer with no button held.
  if ((pointer_buttons(entry.window, nullptr, nullptr) & GDK_BUTTON1_MASK) == 0) return;
  const LastPress& p = entry.press;
  // Button 1 is used when no press was recorded; the move starts at the recorded press point and
  // time.
  gtk_window_begin_move_drag(entry.window, p.button ? static_cast<gint>(p.button) : 1,
                             static_cast<gint>(p.x_root), static_cast<gint>(p.y_root), p.time);
}

gboolean ShellCore::press_cb(GtkWidget*, GdkEventButton* event, gpointer e) {
  auto* entry = static_cast<ViewEntry*>(e);
  entry->press = {event->button, event->x_root, event->y_root, event->time};
  // FALSE lets the press go on to the web view, so the page still sees it.
  return FALSE;
}

void BridgeResponder::resolve(std::string result_json) {
  // exchange lets the first answer win across threads; any later resolve or reject returns here.
  if (answered_.exchange(true)) return;
  auto core = core_.lock();
  // With the core gone the answer is dropped; the flag is already set, so the destructor posts
  // nothing either.
  if (!core) return;
  // The text is only checked, not parsed into a value. An answer such as "{a:1}" becomes a
  // rejection that reads "the command answered with invalid JSON".
  if (nlohmann::json::accept(result_json)) {
    core->post_answer(view_, generation_, resolve_script(id_, result_json));
  } else {
    core->post_answer(view_, generation_,
                      reject_script(id_, "the command answered with invalid JSON"));
  }
}

void BridgeResponder::reject(std::string error_text) {
  if (answered_.exchange(true)) return;
  if (auto core = core_.lock())
    core->post_answer(view_, generation_, reject_script(id_, error_text));
}

// ---------------------------------------------------------------------------------------
// Navigation and downloads

gboolean ShellCore::policy_cb(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                              gpointer e) {
  auto* entry = static_cast<ViewEntry*>(e);
  return entry->core->on_decide_policy(*entry, d, t);
}

gboolean ShellCore::on_decide_policy(ViewEntry& entry, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Only allowed loads get here. What the view cannot show it would save by default, from
    // any frame; files are saved only as the page's own downloads below.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
    webkit_policy_decision_ignore(decision);
    log_line("[ui] refused to save a response the page cannot show");
    return TRUE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri_text = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string uri = uri_text ? uri_text : "";

  // The test hook's foreign page is let through once: the first navigation to that URI clears
  // foreign_uri_, and later navigations to it are judged as usual.
  if (!foreign_uri_.empty() && uri == foreign_uri_) {
    foreign_uri_.clear();
    webkit_policy_decision_use(decision);
    return TRUE;
  }

  const bool link_click =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const char* current = entry.view ? webkit_web_view_get_uri(entry.view) : nullptr;
  // Checked before the general verdict, since decide_navigation does not allow a blob URI.
  if (is_page_download(uri, current ? current : "", link_click)) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }

  NavigationRequest nav;
  nav.uri = uri;
  nav.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  nav.link_click = link_click;
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  nav.ctrl_or_shift = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  nav.user_gesture = webkit_navigation_action_is_user_gesture(action);
  // A mouse button of 0 means no real button was pressed, as with a script's click().
  nav.pointer = webkit_navigation_action_get_mouse_button(action) != 0;

  switch (decide_navigation(nav)) {
    case NavigationVerdict::allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::open_external:
      webkit_policy_decision_ignore(decision);
      // Without a link opener the navigation is still ignored here; it is only logged.
      if (link_opener_) {
        if (auto opened = open_default(uri); !opened.ok()) {
          log_line("[ui] cannot open " + uri + ": " + opened.error());
        }
      } else {
        log_line("[ui] refused to open " + uri + " (no link opener)");
      }
      break;
    case NavigationVerdict::refuse:
      webkit_policy_decision_ignore(decision);
      log_line("[ui] refused a navigation to " + uri);
      break;
  }
  // Every navigation decision is settled here, so TRUE is returned for all of them. Only responses
  // with a supported MIME type fall through to WebKit's default handling.
  return TRUE;
}

void ShellCore::load_cb(WebKitWebView*, WebKitLoadEvent event, gpointer e) {
  auto* entry = static_cast<ViewEntry*>(e);
  entry->core->on_load_changed(*entry, event);
}

void ShellCore::on_load_changed(ViewEntry& entry, WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    // Calls of the previous page must not settle promises of the new one, and events are held
    // again until the new page listens.
    ++entry.generation;
    entry.listened.clear();
    // Only the first view's load state is tracked, for the test hook.
    if (entry.index == 0) {
      std::lock_guard lock(load_mutex_);
      main_loaded_ = false;
    }
  } else if (event == WEBKIT_LOAD_FINISHED && entry.index == 0 && entry.view != nullptr) {
    const char* uri = webkit_web_view_get_uri(entry.view);
    {
      std::lock_guard lock(load_mutex_);
      main_loaded_ = true;
      main_uri_ = uri ? uri : "";
    }
    // Notified after the lock is released; wait_loaded checks main_loaded_ again under the lock.
    load_changed_.notify_all();
  }
}

void ShellCore::download_cb(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // Both handlers get no user data: choosing the destination and cleaning up need only the
  // download.
  g_signal_connect(download, "decide-destination", G_CALLBACK(destination_cb), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(download_failed_cb), nullptr);
}

std::filesystem::path download_directory() {
  // The XDG download folder is created when missing. If none is configured, or it still is not a
  // folder, the home folder is used.
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (std::filesystem::is_directory(dir, ec)) return dir;
  }
  return g_get_home_dir();
}

gboolean ShellCore::destination_cb(WebKitDownload* download, gchar* suggested, gpointer) {
  // An empty suggestion becomes "download" through safe_download_name.
  auto path = reserve_download_path(download_directory(), suggested ? suggested : "");
  if (!path.ok()) {
    log_line("[ui] " + path.error());
    webkit_download_cancel(download);
    // TRUE tells WebKit the destination has been decided, here by cancelling the download.
    return TRUE;
  }
  // The empty file reserved the name; the download replaces it.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, path->c_str());
  log_line("[ui] saving a download to " + path->string());
  return TRUE;
}

void ShellCore::download_failed_cb(WebKitDownload* download, GError* error, gpointer) {
  const char* destination = webkit_download_get_destination(download);
  log_line(std::string("[ui] a download failed: ") + (error ? error->message : "unknown error"));
  if (destination == nullptr) return;
  // Drop the name we reserved, unless something was written into it.
  std::string path = destination;
  // The destination is a file URI; it is turned into a local path before the size check.
  if (path.rfind("file://", 0) == 0) {
    gchar* local = g_filename_from_uri(destination, nullptr, nullptr);
    path = local ? local : "";
    g_free(local);
  }
  std::error_code ec;
  // Only an empty file is removed, which is the placeholder reserve_download_path made. A partly
  // written file is kept, and so is any file whose size cannot be read.
  if (!path.empty() && std::filesystem::file_size(path, ec) == 0 && !ec) {
    std::filesystem::remove(path, ec);
  }
}

// ---------------------------------------------------------------------------------------
// Window operations

Result<> GtkWindowHandle::run(WindowOperation op, std::function<Result<>(ViewEntry&)> work) {
  auto core = core_.lock();
  // The core is locked on the calling thread and copied into the task, so it stays alive until the
  // main thread has run that task.
  if (!core) return Err{"the application has ended"};
  size_t view = view_;
  // Blocks the calling thread until the main thread answers; on the main thread itself the task
  // runs at once.
  return run_on_main([core, view, op, work = std::move(work)]() -> Result<> {
    ViewEntry* entry = core->entry(view);
    if (entry == nullptr) return Err{"window not found"};
    const auto& allowed = entry->rules.window_operations;
    // A window whose rules list only minimize gets "window.close not allowed on window main" for
    // close, when its label is "main".
    if (std::find(allowed.begin(), allowed.end(), op) == allowed.end()) {
      return Err{std::string("window.") + window_operation_name(op) + " not allowed on window " +
                 entry->definition.label};
    }
    if (entry->window == nullptr) return Err{"window " + entry->definition.label + " is closed"};
    return work(*entry);
  });
}

Result<> GtkWindowHandle::set_size(double width, double height) {
  if (!std::isfinite(width) || !std::isfinite(height)) {
    return Err{"invalid window size: width and height must be finite numbers"};
  }
  // GTK takes whole pixels of at least 1; X11 sizes end at 32767. The window's own minimum
  // applies on top of that.
  auto to_pixels = [](double v) {
    // Clamp before rounding: lround of a value past the range of long is undefined.
    return static_cast<int>(std::lround(std::clamp(v, 1.0, 32767.0)));
  };
  // A width of 0.4 clamps to 1, 1e9 clamps to 32767, and 640.5 rounds to 641, because lround
  // rounds halves away from zero.
  int w = to_pixels(width);
  int h = to_pixels(height);
  return run(WindowOperation::set_size, [w, h](ViewEntry& e) -> Result<> {
    gtk_window_resize(e.window, w, h);
    return success();
  });
}

Result<> GtkWindowHandle::minimize() {
  return run(WindowOperation::minimize, [](ViewEntry& e) -> Result<> {
    gtk_window_iconify(e.window);
    return success();
  });
}

Result<> GtkWindowHandle::close() {
  return run(WindowOperation::close, [](ViewEntry& e) -> Result<> {
    gtk_window_close(e.window);
    return success();
  });
}

Result<> GtkWindowHandle::start_drag() {
  return run(WindowOperation::start_drag, [](ViewEntry& e) -> Result<> {
    double x = 0, y = 0;
    GdkModifierType mask = pointer_buttons(e.window, &x, &y);
    // The lowest held button of 1 to 3 is used. The move starts at the current pointer position
    // with GDK_CURRENT_TIME, since no press event is at hand.
    int button = (mask & GDK_BUTTON1_MASK)   ? 1
                 : (mask & GDK_BUTTON2_MASK) ? 2
                 : (mask & GDK_BUTTON3_MASK) ? 3
                                             : 0;
    if (button == 0) return Err{"cannot start dragging: no mouse button is held"};
    gtk_window_begin_move_drag(e.window, button, static_cast<gint>(x), static_cast<gint>(y),
                               GDK_CURRENT_TIME);
    return success();
  });
}

Result<> GtkWindowHandle::set_always_on_top(bool on_top) {
  return run(WindowOperation::set_always_on_top, [on_top](ViewEntry& e) -> Result<> {
    gtk_window_set_keep_above(e.window, on_top);
    return success();
  });
}

// ---------------------------------------------------------------------------------------
// Application handle

void GtkAppHandle::emit(const std::string& name, const std::string& payload_json) const {
  // Events go through the outbox like answers, so emit works from any thread and returns before
  // the page sees the event.
  if (auto core = core_.lock()) core->post_event(name, payload_json);
}

std::optional<std::filesystem::path> GtkAppHandle::app_data_dir() const {
  auto base = user_data_base_dir();
  if (!base) return std::nullopt;
  // The result is the base joined with the identifier, so identifier "app" under base B gives
  // B/app; none when user_data_base_dir gives none.
  return *base / identifier_;
}

std::optional<std::filesystem::path> GtkAppHandle::app_local_data_dir() const {
  // The same folder as app_data_dir.
  return app_data_dir();
}

Result<> GtkAppHandle::open_with_default_handler(const std::string& path_or_url) const {
  // Waits for the main thread, where the launch runs; called on the main thread it runs at once.
  return run_on_main([target = path_or_url] { return open_default(target); });
}

Result<> GtkAppHandle::copy_to_clipboard(const std::string& text) const {
  // The text is copied into the task, which the main thread runs while the caller waits.
  return run_on_main([text] { return set_clipboard(text); });
}

// ---------------------------------------------------------------------------------------
// Test hook

Result<std::string> ShellCore::wait_loaded(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string uri;
  {
    std::unique_lock lock(load_mutex_);
    // One deadline covers both waits: whatever time is left after the load goes to the script
    // below.
    if (!load_changed_.wait_until(lock, deadline, [&] { return main_loaded_; })) {
      return Err{"the page did not finish loading in time"};
    }
    uri = main_uri_;
  }
  // The view reports the load before the page's module scripts have run; the document's own
  // load event comes after them.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A negative remainder becomes 0, so the script still checks readyState once.
  auto complete =
      eval(fmt::format("if (document.readyState !== 'complete') await Promise.race(["
                       "new Promise((r) => addEventListener('load', r, {{ once: true }})),"
                       "new Promise((r) => setTimeout(r, {}))]);"
                       "return document.readyState === 'complete';",
                       std::max<int64_t>(left.count(), 0)));
  if (!complete.ok()) return Err{complete.error()};
  // The result comes back as JSON text, so only "true" counts as success.
  if (complete.value() != "true") return Err{"the page did not finish loading in time"};
  return uri;
}

struct EvalState {
  std::promise<Result<std::string>> done;
};

void eval_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalState> state(static_cast<EvalState*>(data));
  GErrorPtr error;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error.ptr);
  if (value == nullptr) {
    state->done.set_value(Err{error.text("the script failed")});
    return;
  }
  // undefined is reported as null, and null also stays when the value cannot be turned into JSON.
  std::string json = "null";
  if (!jsc_value_is_undefined(value)) {
    if (char* text = jsc_value_to_json(value, 0)) {
      json = text;
      g_free(text);
    }
  }
  g_object_unref(value);
  state->done.set_value(std::move(json));
}

Result<std::string> ShellCore::eval(const std::string& script) {
  auto state = std::make_unique<EvalState>();
  auto future = state->done.get_future();
  // The state is released before the dispatch, and whoever settles the promise deletes it: the
  // dispatched task when there is no view, otherwise eval_finished.
  auto* raw = state.release();
  dispatch([this, script, raw] {
    ViewEntry* main = entry(0);
    if (main == nullptr || main->view == nullptr) {
      raw->done.set_value(Err{"there is no web view"});
      delete raw;
      return;
    }
    // The script is the body of an async function, so it may use await and must return its result,
    // as wait_loaded's script does.
    webkit_web_view_call_async_javascript_function(main->view, script.c_str(), -1, nullptr, nullptr,
                                                   "velamor-test-hook", nullptr, eval_finished,
                                                   raw);
  });
  // After 60 s the caller stops waiting; the state stays with the pending script, which still
  // settles the promise later.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    return Err{"the script did not finish within 60 s"};
  }
  return future.get();
}

Result<std::string> ShellCore::window_info() {
  // Written through a shared string because run_on_main returns only success or an error text.
  auto out = std::make_shared<std::string>();
  auto done = run_on_main([this, out]() -> Result<> {
    ViewEntry* main = entry(0);
    if (main == nullptr || main->window == nullptr) return Err{"there is no window"};
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(main->window));
    // Only X11 windows have an xid; on any other backend this call fails.
    if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return Err{"the window is not an X11 window"};
    *out = nlohmann::json{{"xid", static_cast<uint64_t>(gdk_x11_window_get_xid(gdk))},
                          {"pid", static_cast<int64_t>(::getpid())}}
               .dump();
    return success();
  });
  if (!done.ok()) return Err{done.error()};
  return *out;
}

Result<> ShellCore::load_foreign(const std::string& html, const std::string& base_uri) {
  return run_on_main([this, html, base_uri]() -> Result<> {
    ViewEntry* main = entry(0);
    if (main == nullptr || main->view == nullptr) return Err{"there is no web view"};
    // Set before the load, so on_decide_policy lets the navigation it starts through.
    foreign_uri_ = base_uri;
    {
      std::lock_guard lock(load_mutex_);
      // Cleared before the new commit, so wait_loaded cannot take the previous page as loaded.
      main_loaded_ = false;
    }
    webkit_web_view_load_html(main->view, html.c_str(), base_uri.c_str());
    return success();
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Builder

ShellBuilder& ShellBuilder::plugin_link_opener() {
  link_opener_ = true;
  return *this;
}

ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Result<> ShellBuilder::run(const ApplicationContext& context) {
  // Must come first: everything after this, dispatch included, finds the main thread by this mark.
  mark_main_thread();
  // No command-line arguments are passed to GTK.
  if (!gtk_init_check(nullptr, nullptr)) return Err{"cannot open the display"};
  g_set_application_name(context.identity.name.c_str());

  // The core lives for the rest of the process: command threads and handles may still use it
  // after the main loop ends, and joining a command that blocks would hold the exit.
  auto core = std::make_shared<ShellCore>(context, link_opener_, handler_);
  // The shared_ptr copy on the heap is never deleted, so the core's count never reaches zero and
  // weak pointers to it stay lockable.
  new std::shared_ptr<ShellCore>(core);  // NOLINT: intentionally never freed
  core->init_handle();
  // The command thread is started before any window exists, so the first page's calls are queued
  // to a running thread.
  if (auto started = core->commands().start(); !started.ok()) {
    return Err{"cannot start the command thread: " + started.error()};
  }
  // The test hook starts only for a non-empty VELAMOR_TEST_HOOK, and before the windows are built,
  // so it can see the first load.
  if (auto hook = env_text("VELAMOR_TEST_HOOK"); hook && !hook->empty()) {
    if (auto started = start_test_hook(*hook, core); !started.ok()) return started;
  }
  if (auto built = core->build(); !built.ok()) return built;
  // The setup hook runs once the windows exist but before the loop starts; work it dispatches
  // waits for the loop.
  if (setup_) {
    if (auto done = setup_(core->app()); !done.ok()) {
      return Err{"the setup hook failed: " + done.error()};
    }
  }
  gtk_main();
  // After gtk_main returns, callers of run_on_main stop waiting and get an error text.
  mark_main_loop_ended();
  return success();
}

}  // namespace velamor
