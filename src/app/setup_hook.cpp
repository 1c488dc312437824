#include "app/setup_hook.h"

#include "app/data_dir.h"
#include "app/fatal.h"
#include "audio/asr_worker.h"
#include "audio/pipeline.h"
#include "control/speech_models.h"
#include "core/app_state.h"
#include "runtime/runtime.h"
#include "store/translation_prefetch.h"
#include "translate/model_cache.h"

namespace velamor {
namespace {

// The recognition worker of every run; a speech-model file it finds damaged, and a wait for one
// when none is usable, go to the downloads, which tell the page and fetch one.
void run_recognition_worker(AppHandlePtr app, Receiver<AudioChunk> audio_rx,
                            Sender<TranslationRequest> request_tx, uint64_t generation) {
  AsrWorkerDeps deps = default_asr_worker_deps();
  deps.on_damaged_model = handle_damaged_speech_model;
  deps.on_missing_model = repair_missing_speech_model;
  run_asr_worker_with(std::move(app), std::move(audio_rx), std::move(request_tx), generation,
                      std::move(deps));
}

}  // namespace

Result<> setup_hook(const AppHandlePtr& app) {
  APP_HANDLE.set(app);

  const std::filesystem::path transcripts =
      resolve_app_data_dir(app ? app->app_data_dir() : std::nullopt) / "transcripts";
  std::error_code ignored;
  std::filesystem::create_directories(transcripts, ignored);
  TRANSCRIPTS_DIR.set(transcripts);

  PipelineWorkers workers = default_pipeline_workers();
  workers.recogniser = run_recognition_worker;
  set_pipeline_workers(std::move(workers));
  (void)start_capture_pipeline(app);

  // Each prefetched pair is announced ready once it loads.
  auto prefetch = spawn_named_thread(
      "model-prefetch", [] { prefetch_translation_models(check_downloaded_translation_model); });
  if (!prefetch) fatal("failed to spawn the translation prefetch thread: " + prefetch.error());
  return success();
}

}  // namespace velamor
