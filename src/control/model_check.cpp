/*
 * Chooses a speech model at start-up and, when no model file is on disk, starts a download of the
 * base model on the runtime. It also maps a model file name back to a model id, and tells the page
 * when the recognition worker finds a model file damaged. check_and_auto_download_model returns at
 * once in both cases, so the page follows the automatic download only through progress events.
 */
#include "audio/pipeline.h"
#include "audio/speech_model_supply.h"
#include "control/downloaded_models.h"
#include "control/speech_models.h"
#include "core/disk_failure.h"
#include "core/log.h"
#include "core/settings.h"
#include "runtime/runtime.h"
#include "store/model_lookup.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>

namespace velamor {

// The first id in preference order that has a file wins. set_current_asr_model_if_empty leaves an
// already stored choice in place, while the answer still names this id.
ModelCheckResult check_and_auto_download_model(AppHandlePtr app) {
  for (const char* id : SPEECH_MODEL_PREFERENCE) {
    if (!find_whisper_model_file(id, app.get())) continue;
    set_current_asr_model_if_empty(id);
    (void)start_capture_pipeline(app);
    return ModelCheckResult{.has_model = true, .current_model_id = id, .auto_downloading = false};
  }
  spawn_task([app]() mutable { auto_download_task(std::move(app)); });
  return ModelCheckResult{.has_model = false, .current_model_id = "base", .auto_downloading = true};
}

void auto_download_task(AppHandlePtr app) {
  print_line(stdout,
             "[model] No local models detected. Starting automatic download for Whisper Base...");
  auto result = download_speech_model(std::move(app), "base");
  if (!result) {
    print_line(stderr, "[model] Auto-download error: " + result.error());
  }
}

// Exact catalogue file names are tried first. Otherwise "ggml-foo.bin" gives "foo". The strict
// length test returns "ggml-.bin" unchanged rather than an empty id.
std::string speech_model_id_of_file(const std::string& file_name) {
  for (const auto& entry : SPEECH_MODEL_CATALOGUE) {
    for (const auto& name : whisper_model_file_names(entry.id)) {
      if (name == file_name) return entry.id;
    }
  }
  constexpr std::string_view PREFIX = "ggml-";
  constexpr std::string_view SUFFIX = ".bin";
  if (file_name.size() > PREFIX.size() + SUFFIX.size() && file_name.starts_with(PREFIX) &&
      file_name.ends_with(SUFFIX)) {
    return file_name.substr(PREFIX.size(), file_name.size() - PREFIX.size() - SUFFIX.size());
  }
  return file_name;
}

void handle_damaged_speech_model(const AppHandlePtr& app, const DamagedModelFile& file) {
  (void)note_damaged_speech_model(file);
  if (!app) return;
  const std::string name = file.path.filename().string();
  emit_download_progress(
      *app,
      DownloadProgress{
          .model_id = speech_model_id_of_file(name),
          .status = "damaged",
          .message = file.set_aside_as
                         ? fmt::format("模型 {} 已损坏，已移至 {}", name,
                                       file.set_aside_as->filename().string())
                         : fmt::format("模型 {} 已损坏，无法移开: {}", name,
                                       disk_failure_text_or(file.rename_error_number,
                                                            MODELS_FOLDER_NAME, file.rename_error)),
      });
}

}  // namespace velamor
