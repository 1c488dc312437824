// The web-view shell: one GTK window per window definition, each holding a WebKit web view
// that shows the embedded assets, with the command bridge and the event bridge between the
// page and the program. No GTK type appears here.
//
// Threads: the builder and run() belong to the main thread. The page's calls reach the
// command handler on one dedicated command thread, in order. The handle given to the setup
// hook is safe from any thread (see core/app_handle.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "core/result.h"
#include "shell/command_call.h"
#include "shell/embedded_assets.h"

namespace velamor {

struct AppIdentity {
  std::string name;        // display name
  std::string identifier;  // names the data directories
  std::string version;
};

struct WindowDefinition {
  std::string label = "main";
  std::string title;
  std::string page = "index.html";  // path in the asset table
  int width = 800;                  // inner size at creation, logical pixels
  int height = 600;
  std::optional<int> min_width;  // minimum inner size
  std::optional<int> min_height;
  std::optional<int> max_width;  // maximum inner size; none means unbounded
  std::optional<int> max_height;
  bool centred = false;
  bool decorations = true;   // system title bar and frame
  bool transparent = false;  // RGBA visual, no background of its own
  bool resizable = true;
  bool visible = true;
  bool focus = true;  // focused when shown
  bool always_on_top = false;
};

// The window operations a page may reach through the WindowHandle of its calls.
enum class WindowOperation { Close, Minimize, SetAlwaysOnTop, SetSize, StartDrag };
const char* window_operation_name(WindowOperation op);

// What the page of one window may reach on the native side. Everything not listed here is
// out of its reach.
struct AccessRules {
  std::string window_label = "main";
  bool program_commands = true;  // the installed command handler
  bool events = true;            // listen / unlisten
  bool drag_region = true;       // data-drag-region: move and the maximise toggle
  std::vector<WindowOperation> window_operations;
};

struct ApplicationContext {
  AppIdentity identity;
  std::vector<WindowDefinition> windows;
  std::vector<AccessRules> access;
  const AssetTable* assets = nullptr;
};

// Called once, on the main thread, after the windows exist and before the main loop runs
// events. An error ends run() with that error.
using SetupHook = std::function<Result<>(const AppHandlePtr& app)>;

class ShellBuilder {
 public:
  // Links meant for a new window, or clicked with Ctrl or Shift, go to the system opener
  // (http, https, mailto, tel). Without it such links are refused.
  ShellBuilder& enable_link_opener();
  ShellBuilder& setup(SetupHook hook);
  ShellBuilder& invoke_handler(CommandHandler handler);

  // Runs the application on the calling (main) thread until its last window closes. An
  // error text when GTK cannot start, a window cannot be built or the setup hook fails.
  //
  // When the environment variable VELAMOR_TEST_HOOK names a path, a test hook listens there
  // (see shell/test_hook.h).
  Result<> run(const ApplicationContext& context);

 private:
  bool link_opener_ = false;
  SetupHook setup_;
  CommandHandler handler_;
};

}  // namespace velamor
