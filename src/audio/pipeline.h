// Start, stop and run state of the capture and recognition pipeline.
//
// A run consists of the capture thread, the recognition worker and the translation dispatcher,
// joined by two unbounded channels created afresh for the run. No worker is joined: each one
// ends by itself when the run flag is cleared or the generation moves on (the dispatcher when
// its channel closes). All functions are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "core/once_cell.h"
#include "core/result.h"
#include "runtime/channel.h"

namespace velamor {

// Mono 32-bit float samples at 16 kHz, of whatever length the producer delivers.
using AudioChunk = std::vector<float>;

// One final sentence handed from the recogniser to the translation dispatcher.
struct TranslationRequest {
  std::string text;      // final text of one utterance
  std::string src_lang;  // language the recogniser gave it ("zh", … or "auto")
  std::string tgt_lang;  // translation target chosen for it when it was sent
  uint64_t id = 0;       // sentence id shared with its "transcription" events
};

// Run state. CAPTURE_RUNNING is true from a start until the next stop; CAPTURE_GENERATION is
// incremented by every start and every stop, and names a run by the value it got at its start.
extern std::atomic<bool> CAPTURE_RUNNING;
extern std::atomic<uint64_t> CAPTURE_GENERATION;
// The handle of the first start, kept for the recogniser's model lookup.
extern OnceCell<AppHandlePtr> PIPELINE_APP_HANDLE;

// Whether the run with this generation is still live: the flag is read first, then the
// generation, with plain atomic loads.
inline bool run_is_live(uint64_t generation) {
  return CAPTURE_RUNNING.load() && CAPTURE_GENERATION.load() == generation;
}

// Starts a run unless one is live (then it does nothing and succeeds). Returns the system's
// error text when one of the two threads cannot be started.
Result<> start_capture_pipeline(AppHandlePtr app);

// The stop sequence: the generation moves on, then the run flag is cleared.
void stop_capture_pipeline();

// The restart sequence: stop, sleep 200 ms on the calling thread, start (result dropped).
void restart_capture_pipeline(AppHandlePtr app);

// The three workers of a run. Tests install their own; by default the real ones run.
struct PipelineWorkers {
  std::function<void(AppHandlePtr, Receiver<TranslationRequest>)> dispatcher;
  std::function<void(AppHandlePtr, Receiver<AudioChunk>, Sender<TranslationRequest>, uint64_t)>
      recogniser;
  std::function<void(AppHandlePtr, Sender<AudioChunk>, uint64_t)> capture;
};
PipelineWorkers default_pipeline_workers();
void set_pipeline_workers(PipelineWorkers workers);

}  // namespace velamor
