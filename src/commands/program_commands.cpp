#include "commands/program_commands.h"

#include <fmt/format.h>
#include <filesystem>
#include <system_error>

#include "audio/pipeline.h"
#include "control/speech_models.h"
#include "core/app_state.h"
#include "core/log.h"
#include "core/settings.h"
#include "shell/navigation_policy.h"
#include "translate/translate.h"

namespace velamor::commands {

void set_audio_source_cmd(const AppHandlePtr& app, const std::string& source) {
  const bool changed = source != current_audio_source();
  set_audio_source(source);
  // A stopped pipeline picks the source up at its next start.
  if (changed && CAPTURE_RUNNING.load()) restart_capture_pipeline(app);
}

Result<> set_asr_model(const AppHandlePtr& app, const std::string& model_name) {
  // The recogniser would wait for ever for a model no file or download can give; the same ids as
  // the downloads know (the catalogue and the synonym "large-v3-turbo").
  if (find_speech_model_file(model_name) == nullptr) {
    return Err{fmt::format("未知模型编号: {}", model_name)};
  }
  set_current_asr_model(model_name);
  // Also for the current model: choosing it again restarts recognition (the loaded model is
  // kept when its file is unchanged).
  restart_capture_pipeline(app);
  return success();
}

namespace {

// Counts characters by their lead bytes, and stops counting once past `limit`.
bool longer_than(const std::string& text, size_t limit) {
  size_t characters = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++characters > limit) return true;
  }
  return false;
}

}  // namespace

Result<std::string> manual_translate(const std::string& text, const std::string& src_lang,
                                     const std::string& tgt_lang) {
  // The translation holds the thread that runs every later call of the page, and its cost
  // grows faster than the text.
  if (longer_than(text, MANUAL_TRANSLATE_MAX_CHARS)) {
    return Err{fmt::format("文本过长（超过 {} 字），请分段翻译", MANUAL_TRANSLATE_MAX_CHARS)};
  }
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
  // Only what a link of the page may open: never a local file, a program or an unknown scheme.
  if (!is_openable_link(url)) return Err{"不支持打开该链接（仅限 http、https、mailto、tel）"};
  return app->open_with_default_handler(url);
}

void frontend_log(const std::string& msg) { log_line("[ui] " + msg); }

}  // namespace velamor::commands
