// The shell with the program's own window definition and access rules, a command handler of
// the test's own, and optionally a test page instead of the program's. Every call is logged
// as "[test-app] call <name>" so tests can see which calls reached the handler.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/application_context.h"
#include "shell/command_args.h"
#include "shell/shell.h"

// Runs the shell with the program's own application context and a test command handler, swapping
// the page assets for a test set when the first argument is "--test-page". Each call to the
// handler bumps a shared counter before dispatching on the call name, and each known name answers
// through the call's responder, window or app. For names it does not know, the handler returns
// false. Several commands answer in unusual ways, such as twice, from other threads, never, or
// with malformed JSON, so tests can check how the shell copes.
const velamor::AssetTable& shell_test_assets();

namespace {

using velamor::CommandArgs;
using velamor::CommandCall;
using velamor::Result;

// Bumped before the name check, so calls with unknown names are counted too.
std::atomic<int> g_calls{0};

// Turns a value-less Result into an answer: "null" on success, otherwise a rejection carrying the
// error text.
void answer(CommandCall& call, const Result<>& result) {
  if (result.ok()) {
    call.responder->resolve("null");
  } else {
    call.responder->reject(result.error());
  }
}

// Returns true once a known name has been answered, or deliberately left unanswered. Argument
// errors reject and still return true.
bool handle(CommandCall& call) {
  ++g_calls;
  std::printf("[test-app] call %s\n", call.name.c_str());
  std::fflush(stdout);
  CommandArgs args(call.name, call.payload);
  auto& responder = *call.responder;
  const std::string& name = call.name;

  if (name == "test_echo") {
    // The payload goes back as given, without being parsed.
    responder.resolve(call.payload);
  } else if (name == "test_needs_key") {
    auto model = args.text("modelName");
    if (!model.ok()) {
      responder.reject(model.error());
    } else {
      // Encoding the text as JSON quotes and escapes it, so a modelName of abc resolves as "abc"
      // with the quotes.
      responder.resolve(nlohmann::json(model.value()).dump());
    }
  } else if (name == "test_block") {
    auto ms = args.number("ms");
    if (!ms.ok()) {
      responder.reject(ms.error());
      return true;
    }
    // Holds the command thread, as a model load would.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(ms.value())));
    responder.resolve("\"unblocked\"");
  } else if (name == "test_twice") {
    // Three answers on one responder in a row, so the test can see which of them get through.
    responder.resolve("\"first\"");
    responder.reject("second");
    responder.resolve("\"third\"");
  } else if (name == "test_late_twice") {
    // Answers from two other threads; only the first answer may reach the page.
    auto keep = call.responder;
    // The join makes this answer land before the handler returns. The detached reject may arrive
    // later.
    std::thread([keep] { keep->resolve("\"from a thread\""); }).join();
    std::thread([keep] { keep->reject("again"); }).detach();
  } else if (name == "test_drop") {
    // Takes the call and lets go of it without answering.
  } else if (name == "test_bad_json") {
    // Deliberately malformed JSON.
    responder.resolve("{not json");
  } else if (name == "test_emit_from_thread") {
    auto event = args.text("event");
    auto payload = args.text("payload");
    if (!event.ok() || !payload.ok()) {
      // When both arguments fail, the event error is the one reported.
      responder.reject(!event.ok() ? event.error() : payload.error());
      return true;
    }
    auto app = call.app;
    // The join lets the emit finish before the call resolves.
    std::thread([app, e = event.value(), p = payload.value()] { app->emit(e, p); }).join();
    responder.resolve("null");
  } else if (name == "test_calls") {
    // The count includes this call itself.
    responder.resolve(std::to_string(g_calls.load()));
  } else if (name == "test_resize") {
    auto w = args.number("width");
    auto h = args.number("height");
    if (!w.ok() || !h.ok()) {
      responder.reject(!w.ok() ? w.error() : h.error());
      return true;
    }
    answer(call, call.window->set_size(w.value(), h.value()));
  } else if (name == "test_minimize") {
    answer(call, call.window->minimize());
  } else if (name == "test_close") {
    answer(call, call.window->close());
  } else if (name == "test_start_drag") {
    answer(call, call.window->start_drag());
  } else if (name == "test_on_top") {
    auto on = args.boolean("alwaysOnTop");
    if (!on.ok()) {
      responder.reject(on.error());
      return true;
    }
    answer(call, call.window->set_always_on_top(on.value()));
  } else if (name == "test_copy") {
    auto text = args.text("text");
    if (!text.ok()) {
      responder.reject(text.error());
      return true;
    }
    answer(call, call.app->copy_to_clipboard(text.value()));
  } else if (name == "test_open") {
    auto target = args.text("target");
    if (!target.ok()) {
      responder.reject(target.error());
      return true;
    }
    answer(call, call.app->open_with_default_handler(target.value()));
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto context = velamor::build_application_context();
  if (!context.ok()) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    // The 101 exit code separates a context failure from a run failure, which exits with 1.
    return 101;
  }
  auto ctx = std::move(context).value();
  if (argc > 1 && std::string(argv[1]) == "--test-page") ctx.assets = &shell_test_assets();

  velamor::ShellBuilder builder;
  builder.enable_link_opener();
  builder.invoke_handler(handle);
  auto ran = builder.run(ctx);
  if (!ran.ok()) {
    std::fprintf(stderr, "run failed: %s\n", ran.error().c_str());
    return 1;
  }
  // The flush is needed because quick_exit skips static destructors and does not flush stdio, so
  // buffered log lines would otherwise be lost.
  std::fflush(nullptr);
  std::quick_exit(0);
}
