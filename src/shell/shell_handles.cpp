// The handles: the opener and the clipboard of the desktop, the window operations of a call
// and the application handle. Each hops to the main thread for its GTK calls.
#include "shell/shell_handles.h"

#include <algorithm>
#include <cmath>

#include "core/env.h"
#include "shell/glib_ptr.h"
#include "shell/main_thread.h"
#include "shell/navigation_policy.h"
#include "shell/shell_core.h"

namespace velamor {

const char* window_operation_name(WindowOperation op) {
  switch (op) {
    case WindowOperation::Close:
      return "close";
    case WindowOperation::Minimize:
      return "minimize";
    case WindowOperation::SetAlwaysOnTop:
      return "set_always_on_top";
    case WindowOperation::SetSize:
      return "set_size";
    case WindowOperation::StartDrag:
      return "start_drag";
  }
  return "unknown";
}

namespace gtk_shell {

namespace {

struct ClipboardText {
  std::string text;
};

// Called each time another program asks for the clipboard; hands it the text held by the owner.
void clipboard_get(GtkClipboard*, GtkSelectionData* data, guint, gpointer owner) {
  const auto* content = static_cast<const ClipboardText*>(owner);
  gtk_selection_data_set_text(data, content->text.data(), static_cast<gint>(content->text.size()));
}

// Frees the owner set in set_clipboard once GTK gives the clipboard up.
void clipboard_clear(GtkClipboard*, gpointer owner) { delete static_cast<ClipboardText*>(owner); }

// Main thread.
Result<> set_clipboard(const std::string& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return Err{"the clipboard is not available: no display"};
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return Err{"the clipboard is not available"};
  // gtk_selection_data_set_text takes the length as a gint, so longer text is refused here.
  if (text.size() > static_cast<size_t>(G_MAXINT)) return Err{"the text is too long to copy"};

  gint count = 0;
  GtkTargetEntry* targets = nullptr;
  {
    // The target list is freed at the end of this block; the table made from it is freed after
    // gtk_clipboard_set_with_data has been called.
    GOwned<GtkTargetList, gtk_target_list_unref> list(gtk_target_list_new(nullptr, 0));
    gtk_target_list_add_text_targets(list.get(), 0);
    targets = gtk_target_table_new_from_list(list.get(), &count);
  }
  // The clipboard owns the text from here until it calls clipboard_clear.
  auto owner = std::make_unique<ClipboardText>(ClipboardText{text});
  gboolean taken = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count),
                                               clipboard_get, clipboard_clear, owner.get());
  gtk_target_table_free(targets, count);
  // On failure the unique_ptr still owns the text and frees it; release happens only once GTK
  // holds it, because from then on clipboard_clear deletes it.
  if (!taken) return Err{"could not take ownership of the clipboard"};
  owner.release();
  // Lets a clipboard manager keep the text after the program ends.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  gtk_clipboard_store(clipboard);
  return success();
}

}  // namespace

// A target not starting with '/' whose scheme, as uri_scheme reports it, is longer than one
// character is used as a URI as it stands. Everything else is a path, made absolute with
// g_canonicalize_filename and turned into a file URI; an empty target opens the current directory.
Result<> open_default(const std::string& target) {
  std::string uri;
  std::string scheme = uri_scheme(target);
  if (!target.empty() && target.front() != '/' && scheme.size() > 1) {
    uri = target;
  } else {
    GText absolute(g_canonicalize_filename(target.empty() ? "." : target.c_str(), nullptr));
    GErrorPtr error;
    GText file_uri(g_filename_to_uri(absolute.get(), nullptr, &error.ptr));
    if (file_uri == nullptr) return Err{error.text("cannot form a URI for the path")};
    uri = file_uri.get();
  }
  GdkDisplay* display = gdk_display_get_default();
  // Without a display the launch context is null.
  GObjectPtr<GdkAppLaunchContext> context(display ? gdk_display_get_app_launch_context(display)
                                                  : nullptr);
  GErrorPtr error;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(context.get()),
                                         &error.ptr)) {
    return Err{error.text("cannot open the default handler")};
  }
  return success();
}

// Reads the pointer's position and its button and modifier mask. No pointer device yields an empty
// mask, which callers take as no button held; a null screen falls back to the default screen's
// root window.
GdkModifierType pointer_buttons(GtkWindow* window, double* x_root, double* y_root) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return GdkModifierType(0);
  GdkScreen* screen = nullptr;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, &screen, &x, &y);
  if (x_root) *x_root = x;
  if (y_root) *y_root = y;
  GdkModifierType mask = GdkModifierType(0);
  GdkWindow* root = gdk_screen_get_root_window(screen ? screen : gdk_screen_get_default());
  gdk_window_get_device_position(root, pointer, nullptr, nullptr, &mask);
  return mask;
}

// ---------------------------------------------------------------------------------------
// Window operations

Result<> GtkWindowHandle::run(WindowOperation op, std::function<Result<>(ViewEntry&)> work) {
  auto core = core_.lock();
  if (!core) return Err{"the application has ended"};
  size_t view = view_;
  // The core is checked on the calling thread; the entry lookup, the rule check and the
  // closed-window check run on the main thread because entries are main-thread only. A refused
  // operation never reaches work.
  return run_on_main([core, view, op, work = std::move(work)]() -> Result<> {
    ViewEntry* entry = core->entry(view);
    if (entry == nullptr) return Err{"window not found"};
    const auto& allowed = entry->rules.window_operations;
    if (std::find(allowed.begin(), allowed.end(), op) == allowed.end()) {
      return Err{std::string("window.") + window_operation_name(op) + " not allowed on window " +
                 entry->definition.label};
    }
    if (entry->window == nullptr) return Err{"window " + entry->definition.label + " is closed"};
    return work(*entry);
  });
}

// Non-finite sizes are refused before clamping. Examples: 0.4 clamps to 1; 799.5 rounds to 800;
// 50000 clamps to 32767.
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
  int w = to_pixels(width);
  int h = to_pixels(height);
  return run(WindowOperation::SetSize, [w, h](ViewEntry& e) -> Result<> {
    gtk_window_resize(e.window, w, h);
    return success();
  });
}

Result<> GtkWindowHandle::minimize() {
  return run(WindowOperation::Minimize, [](ViewEntry& e) -> Result<> {
    gtk_window_iconify(e.window);
    return success();
  });
}

Result<> GtkWindowHandle::close() {
  return run(WindowOperation::Close, [](ViewEntry& e) -> Result<> {
    gtk_window_close(e.window);
    return success();
  });
}

// Uses the lowest-numbered held button among 1 to 3 and the pointer's current position with
// GDK_CURRENT_TIME, unlike the page's drag message, which starts from the recorded press.
Result<> GtkWindowHandle::start_drag() {
  return run(WindowOperation::StartDrag, [](ViewEntry& e) -> Result<> {
    double x = 0, y = 0;
    GdkModifierType mask = pointer_buttons(e.window, &x, &y);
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
  return run(WindowOperation::SetAlwaysOnTop, [on_top](ViewEntry& e) -> Result<> {
    gtk_window_set_keep_above(e.window, on_top);
    return success();
  });
}

// ---------------------------------------------------------------------------------------
// Application handle

void GtkAppHandle::emit(const std::string& name, const std::string& payload_json) const {
  // Queues a broadcast to every view; once the core is gone the event is dropped without an error.
  if (auto core = core_.lock()) core->post_event(name, payload_json);
}

// The identifier is appended to the user data base directory; with no base directory there is no
// result.
std::optional<std::filesystem::path> GtkAppHandle::app_data_dir() const {
  auto base = user_data_base_dir();
  if (!base) return std::nullopt;
  return *base / identifier_;
}

// The same directory as app_data_dir.
std::optional<std::filesystem::path> GtkAppHandle::app_local_data_dir() const {
  return app_data_dir();
}

Result<> GtkAppHandle::open_with_default_handler(const std::string& path_or_url) const {
  // GTK work goes to the main thread, and run_on_main hands its result back to the caller.
  return run_on_main([target = path_or_url] { return open_default(target); });
}

Result<> GtkAppHandle::copy_to_clipboard(const std::string& text) const {
  return run_on_main([text] { return set_clipboard(text); });
}

}  // namespace gtk_shell

}  // namespace velamor
