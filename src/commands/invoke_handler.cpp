/*
 * Maps the page's command names to bodies that read their arguments, call into the program and
 * turn the outcome into JSON text or an error text. invoke_handler finds the name in a fixed table
 * by linear search. It runs synchronous entries on the calling thread and moves asynchronous ones,
 * together with the call, into a spawned task. run_command is the one place that builds the
 * CommandArgs, catches whatever a body or an argument read throws, and then resolves or rejects
 * the responder. The bodies share no state; each replies with "null", a bare boolean, or
 * serialised JSON.
 */
#include "commands/invoke_handler.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "audio/listening_status.h"
#include "audio/pipeline.h"
#include "commands/program_commands.h"
#include "commands/window_commands.h"
#include "control/speech_models.h"
#include "core/json_text.h"
#include "core/settings.h"
#include "runtime/runtime.h"
#include "shell/command_args.h"
#include "translate/languages.h"

namespace velamor {
namespace {

// A body's answer: JSON text for the page's promise, or the error text it is rejected with.
using Reply = Result<std::string>;
using Body = Reply (*)(const CommandCall&, const CommandArgs&);

// Decides only whether a command is answered on the caller's thread or inside a runtime task.
enum class Mode { Synchronous, Asynchronous };

struct Command {
  std::string_view name;
  Mode mode;
  Body body;
};

// The reply of commands that have no value of their own, including those whose only outcome is
// success.
constexpr const char* JSON_NULL = "null";

// Texts may hold bytes that are not UTF-8 (a path, a lower layer's message); the page gets
// U+FFFD in their place rather than a failed call.
std::string json_string(const std::string& text) { return json_text(nlohmann::json(text)); }

// On success the page's promise resolves to JSON null; on failure the error text is the rejection.
Reply null_or_error(const Result<>& done) {
  if (!done) return Err{done.error()};
  return std::string(JSON_NULL);
}

// A successful text is quoted as a JSON string, while a failure's text passes through unquoted as
// the rejection.
Reply text_or_error(const Result<std::string>& done) {
  if (!done) return Err{done.error()};
  return json_string(*done);
}

// The window of the calling page; the shell always supplies one.
Result<WindowHandle*> calling_window(const CommandCall& call) {
  // Window commands read this before any argument, so a missing window rejects with this text even
  // when the arguments are bad as well.
  if (!call.window) return Err{"window not found"};
  return call.window.get();
}

// Arguments are read in the order of the body's parameters; the first failure answers.
#define VELAMOR_ARG(var, expr) \
  auto var = (expr);           \
  if (!var) return Err{var.error()};

Reply start_audio_capture(const CommandCall& call, const CommandArgs&) {
  return null_or_error(start_capture_pipeline(call.app));
}

Reply stop_audio_capture(const CommandCall&, const CommandArgs&) {
  stop_capture_pipeline();
  return std::string(JSON_NULL);
}

Reply toggle_pause(const CommandCall&, const CommandArgs&) {
  // The boolean is sent as a bare JSON literal, not as a quoted string.
  return std::string(toggle_paused() ? "true" : "false");
}

Reply get_pause_state(const CommandCall&, const CommandArgs&) {
  return std::string(is_paused() ? "true" : "false");
}

Reply get_listening_status(const CommandCall&, const CommandArgs&) {
  return listening_status_json();
}

Reply set_audio_source_cmd(const CommandCall& call, const CommandArgs& args) {
  VELAMOR_ARG(source, args.text("source"));
  commands::set_audio_source_cmd(call.app, *source);
  return std::string(JSON_NULL);
}

Reply set_asr_language(const CommandCall&, const CommandArgs& args) {
  VELAMOR_ARG(language, args.optional_text("language"));
  // Only a failed read rejects the call; whatever the read produced is handed to the setter as it
  // stands.
  velamor::set_asr_language(std::move(language).value());
  return std::string(JSON_NULL);
}

Reply set_target_language(const CommandCall&, const CommandArgs& args) {
  VELAMOR_ARG(language, args.optional_text("language"));
  velamor::set_target_language(std::move(language).value());
  return std::string(JSON_NULL);
}

Reply set_asr_model(const CommandCall& call, const CommandArgs& args) {
  VELAMOR_ARG(model_name, args.text("modelName"));
  return null_or_error(commands::set_asr_model(call.app, *model_name));
}

Reply get_available_models(const CommandCall& call, const CommandArgs&) {
  return speech_models_json(list_speech_models(call.app.get()));
}

Reply check_and_auto_download_model(const CommandCall& call, const CommandArgs&) {
  // The reply comes from the result's own to_json, so this body returns no error of its own; an
  // exception would still become a rejection in run_command.
  return velamor::check_and_auto_download_model(call.app).to_json();
}

Reply download_model(const CommandCall& call, const CommandArgs& args) {
  VELAMOR_ARG(model_id, args.text("modelId"));
  return text_or_error(download_speech_model(call.app, *model_id));
}

Reply manual_translate(const CommandCall&, const CommandArgs& args) {
  VELAMOR_ARG(text, args.text("text"));
  VELAMOR_ARG(src_lang, args.text("srcLang"));
  VELAMOR_ARG(tgt_lang, args.text("tgtLang"));
  return text_or_error(commands::manual_translate(*text, *src_lang, *tgt_lang));
}

Reply get_transcripts_dir(const CommandCall&, const CommandArgs&) {
  return json_string(commands::get_transcripts_dir());
}

Reply open_transcripts_folder(const CommandCall& call, const CommandArgs&) {
  return text_or_error(commands::open_transcripts_folder(call.app));
}

Reply open_url(const CommandCall& call, const CommandArgs& args) {
  VELAMOR_ARG(url, args.text("url"));
  return null_or_error(commands::open_url(call.app, *url));
}

Reply frontend_log(const CommandCall&, const CommandArgs& args) {
  VELAMOR_ARG(msg, args.text("msg"));
  commands::frontend_log(*msg);
  return std::string(JSON_NULL);
}

Reply copy_to_clipboard(const CommandCall& call, const CommandArgs& args) {
  VELAMOR_ARG(text, args.text("text"));
  return null_or_error(commands::copy_to_clipboard(call.app, *text));
}

Reply resize_window(const CommandCall& call, const CommandArgs& args) {
  VELAMOR_ARG(window, calling_window(call));
  VELAMOR_ARG(width, args.number("width"));
  VELAMOR_ARG(height, args.number("height"));
  return null_or_error(commands::resize_window(**window, *width, *height));
}

Reply minimize_window(const CommandCall& call, const CommandArgs&) {
  VELAMOR_ARG(window, calling_window(call));
  return null_or_error(commands::minimize_window(**window));
}

Reply close_app(const CommandCall& call, const CommandArgs&) {
  VELAMOR_ARG(window, calling_window(call));
  return null_or_error(commands::close_app(**window));
}

Reply start_drag(const CommandCall& call, const CommandArgs&) {
  VELAMOR_ARG(window, calling_window(call));
  return null_or_error(commands::start_drag(**window));
}

Reply set_always_on_top(const CommandCall& call, const CommandArgs& args) {
  VELAMOR_ARG(window, calling_window(call));
  VELAMOR_ARG(always_on_top, args.boolean("alwaysOnTop"));
  return null_or_error(commands::set_always_on_top(**window, *always_on_top));
}

#undef VELAMOR_ARG

constexpr Mode SYNC = Mode::Synchronous;
constexpr Mode ASYNC = Mode::Asynchronous;

// Names are compared exactly and searched from the top, so only the first of two equal names could
// ever run. Downloads, the clipboard and the window operations are ASYNC, which keeps them off the
// shell's command thread.
constexpr Command COMMANDS[] = {
    {"start_audio_capture", SYNC, start_audio_capture},
    {"stop_audio_capture", SYNC, stop_audio_capture},
    {"toggle_pause", SYNC, toggle_pause},
    {"get_pause_state", SYNC, get_pause_state},
    {"get_listening_status", SYNC, get_listening_status},
    {"set_audio_source_cmd", SYNC, set_audio_source_cmd},
    {"set_asr_language", SYNC, set_asr_language},
    {"set_target_language", SYNC, set_target_language},
    {"set_asr_model", SYNC, set_asr_model},
    {"get_available_models", SYNC, get_available_models},
    {"check_and_auto_download_model", ASYNC, check_and_auto_download_model},
    {"download_model", ASYNC, download_model},
    {"manual_translate", SYNC, manual_translate},
    {"get_transcripts_dir", SYNC, get_transcripts_dir},
    {"open_transcripts_folder", SYNC, open_transcripts_folder},
    {"open_url", SYNC, open_url},
    {"frontend_log", SYNC, frontend_log},
    {"copy_to_clipboard", ASYNC, copy_to_clipboard},
    {"resize_window", ASYNC, resize_window},
    {"minimize_window", ASYNC, minimize_window},
    {"close_app", ASYNC, close_app},
    {"start_drag", ASYNC, start_drag},
    {"set_always_on_top", ASYNC, set_always_on_top},
};

// Linear search over the table's 23 entries; a null result tells invoke_handler the name is not
// one of these commands.
const Command* find_command(std::string_view name) {
  for (const Command& command : COMMANDS) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Extracts, runs and answers. A task has nobody above it to answer for it, so nothing may
// escape unanswered.
void run_command(const Command& command, const CommandCall& call) {
  // This placeholder never reaches the responder, because the body's return and both catch clauses
  // each assign reply.
  Reply reply = Err{""};
  try {
    // Building the arguments inside the try means a payload whose reading throws is still
    // answered, as "command <name> failed: <what>".
    const CommandArgs args(call.name, call.payload);
    reply = command.body(call, args);
  } catch (const std::exception& e) {
    reply = Err{"command " + call.name + " failed: " + e.what()};
  } catch (...) {
    reply = Err{"command " + call.name + " failed"};
  }
  // Exactly one of resolve and reject runs for each call, which gives the page's promise its
  // single answer.
  if (reply) {
    call.responder->resolve(std::move(reply).value());
  } else {
    call.responder->reject(reply.error());
  }
}

}  // namespace

bool invoke_handler(CommandCall& call) {
  const Command* command = find_command(call.name);
  // An unknown name leaves the call untouched, so the shell can still give its own not-found
  // answer.
  if (command == nullptr) return false;
  if (command->mode == Mode::Synchronous) {
    // A synchronous body holds the caller's thread until it has answered.
    run_command(*command, call);
  } else {
    // The call is moved into the task so that it outlives this function, leaving the caller's
    // object moved-from. The command pointer stays valid because it points into the static table.
    // Returning true tells the shell that the task will answer.
    spawn_task([command, call = std::move(call)] { run_command(*command, call); });
  }
  return true;
}

}  // namespace velamor
