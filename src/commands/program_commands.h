// Bodies of the page's commands that do more than call one function of a lower layer: the
// audio source, the speech model, a manual translation, the transcripts folder, links and the
// page's log lines. (The command table in invoke_handler.cpp calls the others directly.)
//
// The bodies keep no state. Each setting is changed under its own lock; the pipeline's run
// flag and generation are atomics. All are safe from any thread. `set_audio_source_cmd` and
// `set_asr_model` hold the calling thread for the 200 ms restart pause, `manual_translate` for a
// whole translation.
#pragma once

#include <cstddef>
#include <string>

#include "core/app_handle.h"
#include "core/result.h"

namespace velamor::commands {

// Stores the source as given; restarts a running pipeline only when the text differs from the
// current source ("auto" while nothing is stored).
void set_audio_source_cmd(const AppHandlePtr& app, const std::string& source);
// Stores the model id unchanged and always restarts the pipeline (starting a stopped one). An id
// that names no speech model ("未知模型编号: …") changes nothing.
Result<> set_asr_model(const AppHandlePtr& app, const std::string& model_name);
// Longest text `manual_translate` takes, in characters.
inline constexpr size_t MANUAL_TRANSLATE_MAX_CHARS = 5000;
// The translated text or the engine's error text; a longer text than the limit is refused
// at once with a text for the user. Logs nothing, sends nothing.
Result<std::string> manual_translate(const std::string& text, const std::string& src_lang,
                                     const std::string& tgt_lang);
// The transcripts directory, or "" before the setup hook has stored it.
std::string get_transcripts_dir();
// Creates the transcripts directory if it went missing and opens it; the directory, or
// "记录目录未初始化" before the setup hook, or the opener's error text.
Result<std::string> open_transcripts_folder(const AppHandlePtr& app);
// Opens an http, https, mailto or tel URL with the system's default handler; a text for the
// user for anything else, the opener's error text on failure.
Result<> open_url(const AppHandlePtr& app, const std::string& url);
// Writes "[ui] " + msg to the log.
void frontend_log(const std::string& msg);

}  // namespace velamor::commands
