// The builder and the windows: the web context with its data folders and the asset scheme,
// one GTK window per definition with its web view, and the main loop.
#include <algorithm>
#include <filesystem>
#include <optional>

#include "core/env.h"
#include "core/log.h"
#include "shell/asset_server.h"
#include "shell/main_thread.h"
#include "shell/navigation_policy.h"
#include "shell/render_mode.h"
#include "shell/shell_core.h"
#include "shell/shell_handles.h"

namespace velamor {

namespace gtk_shell {

namespace {

// core is the ShellCore that build registered with the asset scheme.
void scheme_cb(WebKitURISchemeRequest* request, gpointer core) {
  static_cast<ShellCore*>(core)->serve(request);
}

// This is connected only for transparent windows. Returning FALSE lets the child web view draw
// over the cleared area.
gboolean draw_cb(GtkWidget*, cairo_t* cr, gpointer) {
  // The window has no background of its own; whatever the page leaves clear stays clear.
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  // The SOURCE operator replaces pixels instead of blending, so painting with alpha 0 actually
  // clears the area.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

// The pointers are cleared before quitting so that later lookups such as eval and window_info see
// nullptr rather than a destroyed widget.
void destroy_cb(GtkWidget*, gpointer e) {
  auto* entry = static_cast<ViewEntry*>(e);
  entry->window = nullptr;
  entry->view = nullptr;
  entry->core->quit_if_no_window();
}

// Returning TRUE stops further handlers. The page is reloaded whatever the reason for the end.
gboolean crashed_cb(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  log_line(std::string("[ui] the web process ended (") +
           (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory") +
           "); reloading the page");
  webkit_web_view_reload(view);
  return TRUE;
}

}  // namespace

// Builds the web context first because build_window reads web_context_. Data is persistent when
// the app has a local data folder and ephemeral otherwise.
Result<> ShellCore::build() {
  if (assets_ == nullptr) return Err{"the application context holds no assets"};
  std::optional<std::filesystem::path> data = app_->app_local_data_dir();
  GObjectPtr<WebKitWebsiteDataManager> manager;
  if (data) {
    std::string cache_base;
    // XDG_CACHE_HOME counts only if it is absolute; otherwise HOME/.cache is used, and with
    // neither the cache goes under the data folder. For example, with HOME=/home/u, no XDG value
    // and identifier id, the cache lands in /home/u/.cache/id.
    if (auto xdg = env_text("XDG_CACHE_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
      cache_base = *xdg;
    } else if (auto home = env_text("HOME"); home && !home->empty()) {
      cache_base = *home + "/.cache";
    }
    std::string data_dir = (*data / "webview").string();
    std::string cache_dir =
        cache_base.empty() ? data_dir + "/cache" : cache_base + "/" + identity_.identifier;
    manager.reset(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(),
                     "base-cache-directory", cache_dir.c_str(), nullptr)));
  } else {
    manager.reset(webkit_website_data_manager_new_ephemeral());
  }
  web_context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  WebKitWebContext* context = web_context_.get();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, ASSET_SCHEME, scheme_cb, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure, CORS-enabled origin: module scripts, fetch and the async clipboard work there.
  webkit_security_manager_register_uri_scheme_as_secure(security, ASSET_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ASSET_SCHEME);
  watch_downloads(context);

  // Stops at the first window that fails. Windows built before it stay as they are.
  for (auto& e : entries_) {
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
  // A bound that is not set gets a value that does not constrain the window. For example,
  // min_width=300 alone gives a minimum of 300x1, and max_height=800 alone gives a maximum of
  // G_MAXSHORT x 800.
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

  if (def.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    // Without an RGBA visual the window keeps the default visual, but it is still app-paintable
    // and cleared by draw_cb.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "draw", G_CALLBACK(draw_cb), nullptr);
  }

  GObjectPtr<WebKitUserContentManager> content = bridge_content(entry);
  GtkWidget* view_widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                              "user-content-manager", content.get(), nullptr));
  entry.view = WEBKIT_WEB_VIEW(view_widget);

  WebKitSettings* settings = webkit_web_view_get_settings(entry.view);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Developer tools are on whenever the variable exists, even if its value is empty.
  webkit_settings_set_enable_developer_extras(settings, env_text("VELAMOR_DEVTOOLS").has_value());
  if (env_text("VELAMOR_TEST_HOOK")) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
  if (software_rendering()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    log_line("[ui] no GPU render node: the page is drawn without compositing");
  }

  // The page background must be clear as well as the window, or the view would paint an opaque
  // backdrop.
  if (def.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(entry.view, &clear);
  }

  // All signals are connected before the first load so that the initial navigation and its load
  // events are seen.
  watch_navigation(entry, view_widget);
  watch_presses(entry, view_widget);
  g_signal_connect(view_widget, "web-process-terminated", G_CALLBACK(crashed_cb), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(destroy_cb), &entry);

  gtk_container_add(GTK_CONTAINER(window), view_widget);
  // For example, page "index.html" loads ASSET_ORIGIN + "/index.html". Hidden windows load their
  // page too.
  std::string uri = std::string(ASSET_ORIGIN) + "/" + def.page;
  webkit_web_view_load_uri(entry.view, uri.c_str());
  gtk_widget_show(view_widget);
  if (def.visible) {
    gtk_widget_show(window);
    if (def.focus) {
      gtk_window_present(entry.window);
      gtk_widget_grab_focus(view_widget);
    }
  }
  return success();
}

// Answers every request on the asset scheme. URIs that are not embedded get a plain-text 404, and
// all others come from the asset store.
void ShellCore::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  ServedAsset asset;
  if (uri == nullptr || !is_embedded_uri(uri)) {
    asset = {404, "text/plain", "404 Not Found"};
  } else {
    const char* path = webkit_uri_scheme_request_get_path(request);
    asset = serve_asset(*assets_, path ? path : "/");
  }
  // g_bytes_new copies the body, so the stream does not depend on asset after this function
  // returns.
  GOwned<GBytes, g_bytes_unref> bytes(g_bytes_new(asset.body.data(), asset.body.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(asset.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), asset.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", asset.mime.c_str());
  // no-cache makes the view revalidate assets rather than reuse stored copies.
  soup_message_headers_replace(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace gtk_shell

// ---------------------------------------------------------------------------------------
// Builder

ShellBuilder& ShellBuilder::enable_link_opener() {
  // Each builder setter returns *this so the calls can be chained before run.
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

// The order matters. The main thread is marked first, and the command thread starts before any
// window exists. The test hook starts before build so it can wait for the first load. The setup
// hook runs only once the windows exist, and gtk_main blocks until the loop quits.
Result<> ShellBuilder::run(const ApplicationContext& context) {
  mark_main_thread();
  if (!gtk_init_check(nullptr, nullptr)) return Err{"cannot open the display"};
  g_set_application_name(context.identity.name.c_str());

  // The core lives for the rest of the process: command threads and handles may still use it
  // after the main loop ends, and joining a command that blocks would hold the exit.
  auto core = std::make_shared<gtk_shell::ShellCore>(context, link_opener_, handler_);
  // The leaked shared_ptr keeps the reference count above zero for good, so the core is never
  // destroyed.
  new std::shared_ptr<gtk_shell::ShellCore>(core);  // NOLINT: intentionally never freed
  core->init_handle();
  if (auto started = core->commands().start(); !started.ok()) {
    return Err{"cannot start the command thread: " + started.error()};
  }
  if (auto hook = env_text("VELAMOR_TEST_HOOK"); hook && !hook->empty()) {
    if (auto started = start_test_hook(*hook, core); !started.ok()) return started;
  }
  if (auto built = core->build(); !built.ok()) return built;
  if (setup_) {
    if (auto done = setup_(core->app()); !done.ok()) {
      return Err{"the setup hook failed: " + done.error()};
    }
  }
  gtk_main();
  mark_main_loop_ended();
  return success();
}

}  // namespace velamor
