// The handles the shell gives out: the application handle of the setup hook and of every
// call, and the window handle of a call. Private to src/shell. The handles are safe from any
// thread (they hop to the main thread); the free functions run on the main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "core/app_handle.h"
#include "shell/command_call.h"
#include "shell/shell.h"

namespace velamor::gtk_shell {

class ShellCore;
struct ViewEntry;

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
  Result<> run(WindowOperation op, std::function<Result<>(ViewEntry&)> work);
  std::weak_ptr<ShellCore> core_;
  size_t view_;
};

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

// Opens a URL or a path with the desktop's default handler.
Result<> open_default(const std::string& target);

// Which mouse buttons the pointer holds now, and where it is on the screen.
GdkModifierType pointer_buttons(GtkWindow* window, double* x_root, double* y_root);

}  // namespace velamor::gtk_shell
