/*
 * Hands each window command to the calling page's window handle and returns its result as it
 * comes. The clipboard copy is different: it runs as one job on the blocking pool, and the caller
 * waits on a one-shot channel for that job's answer.
 */
#include "commands/window_commands.h"

#include "runtime/channel.h"
#include "runtime/runtime.h"

namespace velamor::commands {

Result<> close_app(WindowHandle& window) { return window.close(); }

Result<> minimize_window(WindowHandle& window) { return window.minimize(); }

Result<> resize_window(WindowHandle& window, double width, double height) {
  return window.set_size(width, height);
}

Result<> start_drag(WindowHandle& window) { return window.start_drag(); }

Result<> set_always_on_top(WindowHandle& window, bool always_on_top) {
  return window.set_always_on_top(always_on_top);
}

Result<> copy_to_clipboard(const AppHandlePtr& app, const std::string& text) {
  // The job sends its result once; the caller blocks in recv until that result arrives or the
  // sender is dropped.
  auto [done_tx, done_rx] = make_channel<Result<>>();
  spawn_blocking(
      [app, text, tx = std::move(done_tx)]() mutable { tx.send(app->copy_to_clipboard(text)); });
  // A job that died without an answer drops its sender, which closes the channel.
  std::optional<Result<>> done = done_rx.recv();
  if (!done) return Err{"the clipboard job did not complete"};
  return std::move(*done);
}

}  // namespace velamor::commands
