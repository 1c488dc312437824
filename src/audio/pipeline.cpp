/*
 * Starts one capture run: a dispatcher task, a recognition thread and a capture thread, linked by
 * an audio channel and a translation-request channel and given the run's generation number.
 * Stopping only bumps the generation and clears the running flag; ending each worker is left to
 * the worker itself. The workers table can be replaced before a start.
 */
#include "audio/pipeline.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "audio/asr_worker.h"
#include "audio/capture.h"
#include "audio/dispatcher.h"
#include "runtime/runtime.h"

namespace velamor {

std::atomic<bool> CAPTURE_RUNNING{false};
std::atomic<uint64_t> CAPTURE_GENERATION{0};
OnceCell<AppHandlePtr> PIPELINE_APP_HANDLE;

namespace {

std::mutex& workers_mutex() {
  static std::mutex m;
  return m;
}
PipelineWorkers& installed_workers() {
  static PipelineWorkers workers = default_pipeline_workers();
  return workers;
}

}  // namespace

PipelineWorkers default_pipeline_workers() {
  return PipelineWorkers{
      .dispatcher = run_translation_dispatcher,
      .recogniser = run_asr_worker,
      .capture = run_audio_capture,
  };
}

void set_pipeline_workers(PipelineWorkers workers) {
  std::lock_guard lock(workers_mutex());
  installed_workers() = std::move(workers);
}

Result<> start_capture_pipeline(AppHandlePtr app) {
  // Only the first start's handle is kept here; later starts hand their own `app` to the workers
  // but leave this cell as it is.
  if (!PIPELINE_APP_HANDLE.is_set()) PIPELINE_APP_HANDLE.set(app);
  // exchange lets only the caller that flips the flag from false go on; a start while running
  // returns success at once.
  if (CAPTURE_RUNNING.exchange(true)) return success();
  // The run's number is the incremented value, for example 3 after 2. A stop adds one more, so a
  // stopped run's number no longer matches CAPTURE_GENERATION.
  const uint64_t generation = CAPTURE_GENERATION.fetch_add(1) + 1;

  PipelineWorkers workers;
  {
    std::lock_guard lock(workers_mutex());
    // The table is copied under the lock, so replacing it during a start changes only later runs.
    workers = installed_workers();
  }

  auto [audio_tx, audio_rx] = make_channel<AudioChunk>();
  auto [request_tx, request_rx] = make_channel<TranslationRequest>();

  spawn_task([dispatcher = workers.dispatcher, app, rx = std::move(request_rx)]() mutable {
    dispatcher(app, std::move(rx));
  });

  auto started = spawn_named_thread(
      "whisper-asr-worker",
      [recogniser = workers.recogniser, app, rx = std::move(audio_rx), tx = std::move(request_tx),
       generation]() mutable { recogniser(app, std::move(rx), std::move(tx), generation); });
  // If the recognition thread cannot be made, its error is returned and no capture thread is
  // started; the dispatcher task has already been spawned.
  if (!started) return started;

  return spawn_named_thread("audio-recording-thread",
                            [capture = workers.capture, app, tx = std::move(audio_tx),
                             generation]() mutable { capture(app, std::move(tx), generation); });
}

void stop_capture_pipeline() {
  CAPTURE_GENERATION.fetch_add(1);
  CAPTURE_RUNNING.store(false, std::memory_order_release);
}

void restart_capture_pipeline(AppHandlePtr app) {
  stop_capture_pipeline();
  // The new start follows 200 ms after the stop, and its result is dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  (void)start_capture_pipeline(std::move(app));
}

}  // namespace velamor
