#include "commands/program_commands.h"

#include <filesystem>
#include <system_error>

#include "audio/pipeline.h"
#include "control/speech_models.h"
#include "core/app_state.h"
#include "core/log.h"
#include "core/settings.h"
#include "translate/translate.h"

namespace velamor::commands {

Result<> start_audio_capture(const AppHandlePtr& app) { return start_capture_pipeline(app); }

void stop_audio_capture() { stop_capture_pipeline(); }

bool toggle_pause() { return toggle_paused(); }

void set_audio_source_cmd(const AppHandlePtr& app, const std::string& source) {
  const bool changed = source != current_audio_source();
  set_audio_source(source);
  // A stopped pipeline picks the source up at its next start.
  if (changed && CAPTURE_RUNNING.load()) restart_capture_pipeline(app);
}

void set_asr_language(std::optional<std::string> language) {
  velamor::set_asr_language(std::move(language));
}

void set_asr_model(const AppHandlePtr& app, const std::string& model_name) {
  set_current_asr_model(model_name);
  // Also for the current model: choosing it again reloads it.
  restart_capture_pipeline(app);
}

std::string get_available_models(const AppHandlePtr& app) {
  return asr_models_json(list_speech_models(app.get()));
}

Result<std::string> download_model(const AppHandlePtr& app, const std::string& model_id) {
  return download_speech_model(app, model_id);
}

Result<std::string> manual_translate(const std::string& text, const std::string& src_lang,
                                     const std::string& tgt_lang) {
  return translate_offline(text, src_lang, tgt_lang);
}

std::string get_transcripts_dir() {
  const std::filesystem::path* dir = TRANSCRIPTS_DIR.get();
  return dir ? dir->string() : std::string();
}

Result<std::string> open_transcripts_folder(const AppHandlePtr& app) {
  const std::filesystem::path* dir = TRANSCRIPTS_DIR.get();
  if (dir == nullptr) return Err{"记录目录未初始化"};
  // The user may have deleted it; the opener cannot show a folder that is not there.
  std::error_code ignored;
  std::filesystem::create_directories(*dir, ignored);
  if (auto opened = app->open_with_default_handler(dir->string()); !opened) {
    return Err{opened.error()};
  }
  return dir->string();
}

Result<> open_url(const AppHandlePtr& app, const std::string& url) {
  return app->open_with_default_handler(url);
}

void frontend_log(const std::string& msg) { log_line("[ui] " + msg); }

}  // namespace velamor::commands
