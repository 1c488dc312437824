// The command bridge as the program's command handler sees it: one call of the page, with
// its name, its argument object and the means to answer it. Free of GTK, so command bodies and
// their tests do not depend on the window.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/app_handle.h"
#include "core/result.h"

namespace velamor {

// Answers one call of the page. Only the first answer counts; safe from any thread. A responder
// released without an answer rejects the call, so the page's promise always settles.
class CommandResponder {
 public:
  virtual ~CommandResponder() = default;
  // Resolves the page's promise with a JSON value (text).
  virtual void resolve(std::string result_json) = 0;
  // Rejects the page's promise with an error text (the page receives it as a string).
  virtual void reject(std::string error_text) = 0;
};

// The window a call came from. Every operation is carried out on the GTK main thread; the
// calling thread waits for it, so these must not be called on the main thread itself.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  // Inner size in logical pixels; the window keeps its own minimum size.
  virtual Result<> set_size(double width, double height) = 0;
  virtual Result<> minimize() = 0;
  virtual Result<> close() = 0;
  // Starts moving the window with the pointer, as a press on a title bar would.
  virtual Result<> start_drag() = 0;
  virtual Result<> set_always_on_top(bool on_top) = 0;
};

struct CommandCall {
  std::string name;
  std::string payload;  // the argument object as the page sent it (JSON text)
  AppHandlePtr app;
  std::shared_ptr<WindowHandle> window;
  std::shared_ptr<CommandResponder> responder;
};

// Returns true when it takes the call (and answers it, at once or later from a task); false
// leaves it to the shell, which rejects it with command_not_found_error. Called on the shell's
// command thread, one call after the other in the order the page made them.
using CommandHandler = std::function<bool(CommandCall&)>;

// The shell's own error texts.
std::string command_not_found_error(const std::string& command);
std::string missing_key_error(const std::string& command, const std::string& key);
std::string invalid_args_error(const std::string& command, const std::string& key,
                               const std::string& reason);

}  // namespace velamor
