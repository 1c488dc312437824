// What the test hook asks of the running shell: the main window's load state, scripts run in
// its page, its X11 window and a foreign page shown in its view.
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>

#include "shell/main_thread.h"
#include "shell/shell_core.h"

namespace velamor::gtk_shell {

namespace {

// Ownership passes from eval to the main-thread callback, which fulfils the promise that eval is
// waiting on.
struct EvalState {
  std::promise<Result<std::string>> done;
};

void eval_finished(GObject* source, GAsyncResult* result, gpointer data) {
  // Taking ownership here frees the state on both the error path and the success path.
  std::unique_ptr<EvalState> state(static_cast<EvalState*>(data));
  GErrorPtr error;
  GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, &error.ptr));
  if (value == nullptr) {
    state->done.set_value(Err{error.text("the script failed")});
    return;
  }
  // An undefined result, or one that cannot become JSON, is reported as null so that the caller
  // always gets valid JSON.
  std::string json = "null";
  if (!jsc_value_is_undefined(value.get())) {
    if (GText text{jsc_value_to_json(value.get(), 0)}) json = text.get();
  }
  state->done.set_value(std::move(json));
}

}  // namespace

// Waits in two phases. First it blocks on load_changed_ until on_load_changed marks the main
// view's load finished. Then, with whatever time is left, it waits inside the page for
// document.readyState to become 'complete'. It returns the URI that was recorded at the finish.
Result<std::string> ShellCore::wait_loaded(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string uri;
  {
    std::unique_lock lock(load_mutex_);
    // The predicate guards against spurious wakeups, and it returns at once if the page had
    // already finished before the call.
    if (!load_changed_.wait_until(lock, deadline, [&] { return main_loaded_; })) {
      return Err{"the page did not finish loading in time"};
    }
    uri = main_uri_;
  }
  // The view reports the load before the page's module scripts have run; the document's own
  // load event comes after them.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The in-page timer gets the remaining budget, clamped at 0, while eval itself waits at least 60
  // s. For example, with a timeout of 20000 ms and 5000 ms already spent on the first wait, the
  // page races its load event against a 15000 ms timer.
  auto complete =
      eval(fmt::format("if (document.readyState !== 'complete') await Promise.race(["
                       "new Promise((r) => addEventListener('load', r, {{ once: true }})),"
                       "new Promise((r) => setTimeout(r, {}))]);"
                       "return document.readyState === 'complete';",
                       std::max<int64_t>(left.count(), 0)),
           std::max<std::chrono::milliseconds>(timeout, std::chrono::seconds(60)));
  if (!complete.ok()) return Err{complete.error()};
  // The script's result comes back as JSON text, so "false" means the timer won the race before
  // the load event fired.
  if (complete.value() != "true") return Err{"the page did not finish loading in time"};
  return uri;
}

// The promise is released to a raw pointer because it has to outlive this call if the timeout
// passes first. Either the dispatched lambda or eval_finished deletes it.
Result<std::string> ShellCore::eval(const std::string& script, std::chrono::milliseconds timeout) {
  auto state = std::make_unique<EvalState>();
  auto future = state->done.get_future();
  auto* raw = state.release();
  // The script is captured by value, since the lambda runs later on the main thread, possibly
  // after this call has returned.
  dispatch([this, script, raw] {
    ViewEntry* main = entry(0);
    if (main == nullptr || main->view == nullptr) {
      raw->done.set_value(Err{"there is no web view"});
      delete raw;
      return;
    }
    // The script runs as a function body, so it may use await and return. It is passed with no
    // arguments, in the page's main world, under the source name "velamor-test-hook".
    webkit_web_view_call_async_javascript_function(main->view, script.c_str(), -1, nullptr, nullptr,
                                                   "velamor-test-hook", nullptr, eval_finished,
                                                   raw);
  });
  // On a timeout the script keeps running, and its callback still frees the state when it ends.
  if (future.wait_for(timeout) != std::future_status::ready) {
    return Err{fmt::format("the script did not finish within {} ms", timeout.count())};
  }
  return future.get();
}

void ShellCore::emit(const std::string& event, const std::string& payload_json) {
  app_->emit(event, payload_json);
}

// Fills the shared string on the main thread and returns a JSON object holding the main window's
// X11 id and this process's pid.
Result<std::string> ShellCore::window_info() {
  auto out = std::make_shared<std::string>();
  auto done = run_on_main([this, out]() -> Result<> {
    ViewEntry* main = entry(0);
    if (main == nullptr || main->window == nullptr) return Err{"there is no window"};
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(main->window));
    if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return Err{"the window is not an X11 window"};
    *out = nlohmann::json{{"xid", static_cast<uint64_t>(gdk_x11_window_get_xid(gdk))},
                          {"pid", static_cast<int64_t>(::getpid())}}
               .dump();
    return success();
  });
  if (!done.ok()) return Err{done.error()};
  return *out;
}

// Sets foreign_uri_ so that on_decide_policy lets the one navigation to base_uri through. Clearing
// main_loaded_ makes a later wait_loaded wait for this page.
Result<> ShellCore::load_foreign(const std::string& html, const std::string& base_uri) {
  return run_on_main([this, html, base_uri]() -> Result<> {
    ViewEntry* main = entry(0);
    if (main == nullptr || main->view == nullptr) return Err{"there is no web view"};
    foreign_uri_ = base_uri;
    {
      std::lock_guard lock(load_mutex_);
      main_loaded_ = false;
    }
    webkit_web_view_load_html(main->view, html.c_str(), base_uri.c_str());
    return success();
  });
}

}  // namespace velamor::gtk_shell
