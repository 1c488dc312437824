#include "audio/pipeline.h"
#include "control/speech_models.h"
#include "core/settings.h"
#include "runtime/runtime.h"
#include "store/model_lookup.h"

#include <cstdio>
#include <string>

namespace velamor {

ModelCheckResult check_and_auto_download_model(AppHandlePtr app) {
  for (const char* id : {"base", "small", "tiny", "turbo"}) {
    if (!find_whisper_model_file(id, app.get())) continue;
    set_current_asr_model_if_empty(id);
    (void)start_capture_pipeline(app);
    return ModelCheckResult{.has_model = true, .current_model_id = id, .auto_downloading = false};
  }
  spawn_task([app]() mutable { auto_download_task(std::move(app)); });
  return ModelCheckResult{.has_model = false, .current_model_id = "base", .auto_downloading = true};
}

void auto_download_task(AppHandlePtr app) {
  std::fputs("[model] No local models detected. Starting automatic download for Whisper Base...\n",
             stdout);
  std::fflush(stdout);
  auto result = download_speech_model(std::move(app), "base");
  if (!result) {
    std::string line = "[model] Auto-download error: " + result.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace velamor
