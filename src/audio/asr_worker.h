// The recognition worker: waits for a speech model, loads it, feeds the segmenter, recognises
// every utterance it cuts (final "transcription" events, transcript lines, translation
// requests) and, while an utterance grows, sends live previews under the same sentence id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "audio/language_lock.h"
#include "audio/pipeline.h"
#include "audio/recogniser.h"
#include "audio/speech_model_supply.h"

namespace velamor {

// Sentence ids: the first is 1; taken with fetch-and-add, unique across pipeline runs.
extern std::atomic<uint64_t> NEXT_UTTERANCE_ID;
// Samples the workers have passed to their segmenters since the process started.
extern std::atomic<uint64_t> SAMPLES_TOTAL;

inline constexpr std::chrono::milliseconds AUDIO_RECEIVE_DEADLINE{60};
inline constexpr std::chrono::seconds ALIVE_INTERVAL{60};
inline constexpr size_t FINALS_QUEUE_KEEP = 2;
inline constexpr uint64_t PREVIEW_INTERVAL_SAMPLES = 24000;
inline constexpr float PREVIEW_MAX_LOAD_RATIO = 0.35f;

// Sends "transcription" {id, text, language, is_final} (keys in this order). `app` may be null.
// Safe from any thread.
void emit_transcription(const AppHandlePtr& app, uint64_t id, const std::string& text,
                        const std::string& language, bool is_final);

// What the worker uses of the world, replaceable in tests: what getting its speech model uses
// (speech_model_supply.h), and its own.
struct AsrWorkerDeps : SpeechModelSupply {
  std::function<MonotonicTime()> now;  // for the language lock and the load ratio
  std::function<std::string(const std::string&)> target_language;
  // While it holds, what arrives is dropped: no preview, final, transcript line or request.
  std::function<bool()> paused;
};
// The real ones; nobody is told of a damaged speech-model file (on_damaged_model is null).
AsrWorkerDeps default_asr_worker_deps();

// Body of the thread "whisper-asr-worker", one per run; everything it owns stays on that thread.
// It takes the speech model through the slot (the loaded one when the file is the same, else it
// loads the file once no older worker holds a model), and leaves it there when the run ends.
// A file that fails the check, the load or its first run is set aside and told, and another
// model looked for; a recogniser that throws later is told to the page ("recognition-error")
// and the worker starts again on a fresh load. Returns when the run ends, or after logging an
// error that no model can mend (an invalid path, a damaged file that cannot be set aside);
// dropping the sender then lets the dispatcher of the run finish.
// A preview never holds up a final: while it is recognised, the audio that arrives is taken and
// segmented (through the recogniser's stop check), and once the utterance is cut the preview is
// abandoned without showing anything and the final is recognised next.
void run_asr_worker(AppHandlePtr app, Receiver<AudioChunk> audio_rx,
                    Sender<TranslationRequest> request_tx, uint64_t generation);
void run_asr_worker_with(AppHandlePtr app, Receiver<AudioChunk> audio_rx,
                         Sender<TranslationRequest> request_tx, uint64_t generation,
                         AsrWorkerDeps deps);

}  // namespace velamor
