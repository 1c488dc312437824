// The page's policy: which navigations stay in the view, which links go to the system opener,
// which responses and files may be saved, and where downloads land.
#include <filesystem>

#include "core/log.h"
#include "shell/download_path.h"
#include "shell/navigation_policy.h"
#include "shell/shell_core.h"
#include "shell/shell_handles.h"

namespace velamor::gtk_shell {

namespace {

// These trampolines receive the ViewEntry as signal user data, so the entry must live as long as
// its view's signals.
gboolean policy_cb(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                   gpointer e) {
  auto* entry = static_cast<ViewEntry*>(e);
  return entry->core->on_decide_policy(*entry, d, t);
}

void load_cb(WebKitWebView*, WebKitLoadEvent event, gpointer e) {
  auto* entry = static_cast<ViewEntry*>(e);
  entry->core->on_load_changed(*entry, event);
}

// A page never gets a second view.
GtkWidget* create_cb(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Uses the user's download folder when it is set, non-empty and can be created as a directory.
// Otherwise it falls back to the home folder.
std::filesystem::path download_directory() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (std::filesystem::is_directory(dir, ec)) return dir;
  }
  return g_get_home_dir();
}

// Returning TRUE tells WebKit that the destination is decided, even on the path where the download
// was cancelled.
gboolean destination_cb(WebKitDownload* download, gchar* suggested, gpointer) {
  auto path = reserve_download_path(download_directory(), suggested ? suggested : "");
  if (!path.ok()) {
    log_line("[ui] " + path.error());
    webkit_download_cancel(download);
    return TRUE;
  }
  // The empty file reserved the name; the download replaces it.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, path->c_str());
  log_line("[ui] saving a download to " + path->string());
  return TRUE;
}

void download_failed_cb(WebKitDownload* download, GError* error, gpointer) {
  const char* destination = webkit_download_get_destination(download);
  log_line(std::string("[ui] a download failed: ") + (error ? error->message : "unknown error"));
  if (destination == nullptr) return;
  // Drop the name we reserved, unless something was written into it.
  std::string path = destination;
  // A file URI is turned into a local path. If that conversion fails, the path is empty and
  // nothing is removed.
  if (path.rfind("file://", 0) == 0) {
    GText local(g_filename_from_uri(destination, nullptr, nullptr));
    path = local ? local.get() : "";
  }
  std::error_code ec;
  // If the file is missing, ec is set and nothing is removed. A partly written file is kept.
  if (!path.empty() && std::filesystem::file_size(path, ec) == 0 && !ec) {
    std::filesystem::remove(path, ec);
  }
}

// Each download that starts gets both handlers. Neither handler needs user data.
void download_cb(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(destination_cb), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(download_failed_cb), nullptr);
}

}  // namespace

void ShellCore::watch_navigation(ViewEntry& entry, GtkWidget* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(policy_cb), &entry);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_cb), &entry);
  g_signal_connect(view, "create", G_CALLBACK(create_cb), nullptr);
}

void ShellCore::watch_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(download_cb), nullptr);
}

// Returning TRUE means this code settled the decision. FALSE hands it to WebKit's default.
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

  // This is the one-shot pass that load_foreign set up. It is cleared so that a later navigation
  // to the same URI goes through the normal rules.
  if (!foreign_uri_.empty() && uri == foreign_uri_) {
    foreign_uri_.clear();
    webkit_policy_decision_use(decision);
    return TRUE;
  }

  const bool link_click =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const char* current = entry.view ? webkit_web_view_get_uri(entry.view) : nullptr;
  // Page downloads are checked before the navigation rules, so a matching request is downloaded
  // rather than allowed, opened or refused.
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
  // The pointer flag is true when a mouse button started the navigation, meaning the button number
  // is nonzero.
  nav.pointer = webkit_navigation_action_get_mouse_button(action) != 0;

  switch (decide_navigation(nav)) {
    case NavigationVerdict::Allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::OpenExternal:
      webkit_policy_decision_ignore(decision);
      // link_opener_ is set only by ShellBuilder::enable_link_opener. Without it, external links
      // are dropped and only logged.
      if (link_opener_) {
        if (auto opened = open_default(uri); !opened.ok()) {
          log_line("[ui] cannot open " + uri + ": " + opened.error());
        }
      } else {
        log_line("[ui] refused to open " + uri + " (no link opener)");
      }
      break;
    case NavigationVerdict::Refuse:
      webkit_policy_decision_ignore(decision);
      log_line("[ui] refused a navigation to " + uri);
      break;
  }
  // All three verdicts are applied explicitly, so the decision is always reported as handled.
  return TRUE;
}

// A commit resets the entry's per-page state. Only view 0 feeds the load state that wait_loaded
// watches.
void ShellCore::on_load_changed(ViewEntry& entry, WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    // Calls of the previous page must not settle promises of the new one, and events are held
    // again until the new page listens.
    ++entry.generation;
    entry.listened.clear();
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
    // Notifies after the lock is released, waking every wait_loaded caller to re-check
    // main_loaded_.
    load_changed_.notify_all();
  }
}

}  // namespace velamor::gtk_shell
