#include "app/setup_hook.h"

#include "app/data_dir.h"
#include "app/fatal.h"
#include "audio/asr_worker.h"
#include "audio/pipeline.h"
#include "control/speech_models.h"
#include "core/app_state.h"
#include "runtime/runtime.h"
#include "store/translation_prefetch.h"

namespace velamor {

Result<> setup_hook(const AppHandlePtr& app) {
  APP_HANDLE.set(app);

  const std::filesystem::path transcripts =
      resolve_app_data_dir(app ? app->app_data_dir() : std::nullopt) / "transcripts";
  std::error_code ignored;
  std::filesystem::create_directories(transcripts, ignored);
  TRANSCRIPTS_DIR.set(transcripts);

  set_damaged_model_handler(handle_damaged_speech_model);
  (void)start_capture_pipeline(app);

  auto prefetch = spawn_named_thread("model-prefetch", prefetch_translation_models);
  if (!prefetch) fatal("failed to spawn the translation prefetch thread: " + prefetch.error());
  return success();
}

}  // namespace velamor
