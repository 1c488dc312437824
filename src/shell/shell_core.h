// The state the GTK side of the shell shares between its files: one entry per window and the
// core that owns them. Private to src/shell; the rest of the program sees only shell/shell.h.
//
//   shell_core.cpp       the entries, built from the application context
//   shell_windows.cpp    the builder, the web context, the windows and the asset scheme
//   shell_bridge.cpp     answers and events to the page, the page's messages, window drags
//   shell_policy.cpp     navigations, new windows, responses and downloads of the page
//   shell_handles.cpp    the opener, the clipboard, the window and application handles
//   shell_hook_host.cpp  what the test hook asks of the running shell
//
// Threads: every function runs on the main thread unless its comment says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shell/bridge_protocol.h"
#include "shell/command_thread.h"
#include "shell/glib_ptr.h"
#include "shell/shell.h"
#include "shell/test_hook.h"

namespace velamor::gtk_shell {

class ShellCore;

struct LastPress {
  guint button = 0;
  gdouble x_root = 0;
  gdouble y_root = 0;
  guint32 time = 0;
};

// One window with its web view. Never freed: responders and handles refer to it by index,
// and a closed window only clears its pointers.
struct ViewEntry {
  ShellCore* core = nullptr;  // outlives every entry
  size_t index = 0;
  WindowDefinition definition;
  AccessRules rules;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  uint64_t generation = 0;  // counts committed page loads
  LastPress press;
  // Events the current page has a listener for, and the held events it has none for yet.
  std::set<std::string> listened;
  std::deque<std::pair<std::string, std::string>> held;  // event name, script
};

class ShellCore final : public std::enable_shared_from_this<ShellCore>, public TestHookHost {
 public:
  ShellCore(const ApplicationContext& context, bool link_opener, CommandHandler handler);

  // Makes the application handle; once, right after the core is owned by a shared_ptr.
  void init_handle();
  const AppHandlePtr& app() const { return app_; }
  CommandThread& commands() { return commands_; }
  ViewEntry* entry(size_t index) {
    return index < entries_.size() ? entries_[index].get() : nullptr;
  }
  // Ends the main loop when every window is closed.
  void quit_if_no_window();

  // Windows (shell_windows.cpp): the web context, then every window with its view.
  Result<> build();
  // Answers a request for velamor://localhost/<path> from the asset table.
  void serve(WebKitURISchemeRequest* request);

  // Bridge (shell_bridge.cpp). Page-bound scripts, safe from any thread: answers go to one
  // page load of one view, events to every view.
  void post_answer(size_t view, uint64_t generation, std::string script);
  void post_event(const std::string& name, const std::string& payload_json);
  // A content manager that injects the bridge and hands the page's messages to `entry`.
  GObjectPtr<WebKitUserContentManager> bridge_content(ViewEntry& entry);
  // Keeps the presses on `view` that a drag of the window starts from.
  static void watch_presses(ViewEntry& entry, GtkWidget* view);
  void on_message(ViewEntry& entry, const std::string& text);

  // Page policy (shell_policy.cpp): where the page may go, what it may open and save.
  void watch_navigation(ViewEntry& entry, GtkWidget* view);
  static void watch_downloads(WebKitWebContext* context);
  gboolean on_decide_policy(ViewEntry& entry, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type);
  void on_load_changed(ViewEntry& entry, WebKitLoadEvent event);

  // TestHookHost (shell_hook_host.cpp), called on hook threads.
  Result<std::string> wait_loaded(std::chrono::milliseconds timeout) override;
  Result<std::string> eval(const std::string& script, std::chrono::milliseconds timeout) override;
  void emit(const std::string& event, const std::string& payload_json) override;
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

  // shell_windows.cpp
  Result<> build_window(ViewEntry& entry);

  // shell_bridge.cpp
  void queue_out(Outgoing item);
  void flush_out();
  void on_invoke(ViewEntry& entry, PageMessage message);

  AppIdentity identity_;
  const AssetTable* assets_;
  bool link_opener_;
  CommandHandler handler_;
  AppHandlePtr app_;
  CommandThread commands_;
  std::vector<std::unique_ptr<ViewEntry>> entries_;  // main thread only, never shrinks
  GObjectPtr<WebKitWebContext> web_context_;

  std::mutex out_mutex_;
  std::deque<Outgoing> outbox_;
  bool flush_scheduled_ = false;

  // The main window's load state, for the test hook.
  std::string foreign_uri_;  // the one foreign page the test hook may show (main thread)

  std::mutex load_mutex_;
  std::condition_variable load_changed_;
  bool main_loaded_ = false;
  std::string main_uri_;
};

}  // namespace velamor::gtk_shell
