// What the subsystems need of the running application shell. The shell implements it; tests
// replace it with a recorder. No subsystem below the shell includes a shell header.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace velamor {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends the event `name` with a JSON payload (text) to every web view.
  // Safe from any thread; never waits for the page.
  virtual void emit(const std::string& name, const std::string& payload_json) const = 0;

  // The application's data directory and local-data directory (on Linux both are
  // $XDG_DATA_HOME or ~/.local/share, joined with the identifier). nullopt when unresolvable.
  // Safe from any thread.
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;
  virtual std::optional<std::filesystem::path> app_local_data_dir() const = 0;

  // Opens a directory or a URL with the system's default handler. Safe from any thread;
  // returns the opener's error text on failure.
  virtual Result<> open_with_default_handler(const std::string& path_or_url) const = 0;

  // Puts a text on the system clipboard, where it stays while the program runs.
  // Safe from any thread (the shell hops to its main thread and waits).
  virtual Result<> copy_to_clipboard(const std::string& text) const = 0;
};

// A "clone" of the handle is a copy of this pointer.
using AppHandlePtr = std::shared_ptr<const AppHandle>;

}  // namespace velamor
