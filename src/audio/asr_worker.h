// The recognition worker: waits for a speech model, loads it, feeds the segmenter, recognises
// every utterance it cuts (final "transcription" events, transcript lines, translation
// requests) and, while an utterance grows, sends live previews under the same sentence id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "audio/language_lock.h"
#include "audio/pipeline.h"
#include "audio/recogniser.h"

namespace velamor {

// Sentence ids: the first is 1; taken with fetch-and-add, unique across pipeline runs.
extern std::atomic<uint64_t> NEXT_UTTERANCE_ID;
// Samples the workers have passed to their segmenters since the process started.
extern std::atomic<uint64_t> SAMPLES_TOTAL;

inline constexpr std::chrono::milliseconds MODEL_POLL_INTERVAL{500};
inline constexpr std::chrono::milliseconds AUDIO_RECEIVE_DEADLINE{60};
inline constexpr std::chrono::seconds ALIVE_INTERVAL{60};
inline constexpr size_t FINALS_QUEUE_KEEP = 2;
inline constexpr uint64_t PREVIEW_INTERVAL_SAMPLES = 24000;
inline constexpr float PREVIEW_MAX_LOAD_RATIO = 0.35f;

// The speech model to load: the first of the selected model, "base", "small", "tiny" and
// "turbo" that the model lookup finds (with PIPELINE_APP_HANDLE's handle once stored).
// Safe from any thread.
std::optional<std::filesystem::path> resolve_whisper_model();
// The same order over a lookup function of the caller's.
std::optional<std::filesystem::path> resolve_whisper_model_with(
    const std::function<std::optional<std::filesystem::path>(const std::string&)>& find);

// Sends "transcription" {id, text, language, is_final} (keys in this order). `app` may be null.
// Safe from any thread.
void emit_transcription(const AppHandlePtr& app, uint64_t id, const std::string& text,
                        const std::string& language, bool is_final);

// A model file the worker found but did not load, because it failed the file check.
struct DamagedModelFile {
  std::filesystem::path path;  // where it was found
  std::string reason;          // what the check found (English)
  // Its new name; none when it could not be renamed (then `rename_error` says why).
  std::optional<std::filesystem::path> set_aside_as;
  std::string rename_error;
};

// Told when a model file failed the check; set at start-up by the part that owns the downloads
// (until then nothing is told). Safe from any thread; the handler runs on the worker's thread
// and must not block.
using DamagedModelHandler = std::function<void(const AppHandlePtr&, const DamagedModelFile&)>;
void set_damaged_model_handler(DamagedModelHandler handler);

// What the worker uses of the world, replaceable in tests.
struct AsrWorkerDeps {
  std::function<std::optional<std::filesystem::path>()> resolve_model;
  // Run on the file before `load`, which whisper.cpp would abort on; a file that fails is set
  // aside (renamed) and `on_damaged_model` told, and the worker looks for a model again. Null:
  // no check (for loaders that read no file).
  std::function<Result<>(const std::filesystem::path&)> check_model;
  std::function<void(const AppHandlePtr&, const DamagedModelFile&)> on_damaged_model;
  RecogniserLoader load;
  std::function<MonotonicTime()> now;  // for the language lock and the load ratio
  std::function<std::string(const std::string&)> target_language;
  // While it holds, what arrives is dropped: no preview, final, transcript line or request.
  std::function<bool()> paused;
  std::chrono::milliseconds model_poll = MODEL_POLL_INTERVAL;
};
AsrWorkerDeps default_asr_worker_deps();

// Body of the thread "whisper-asr-worker", one per run; everything it owns stays on that thread.
// Returns when the run ends, or after logging a model error (a damaged model file that cannot
// be set aside is one); dropping the sender then lets the dispatcher of the run finish.
void run_asr_worker(AppHandlePtr app, Receiver<AudioChunk> audio_rx,
                    Sender<TranslationRequest> request_tx, uint64_t generation);
void run_asr_worker_with(AppHandlePtr app, Receiver<AudioChunk> audio_rx,
                         Sender<TranslationRequest> request_tx, uint64_t generation,
                         AsrWorkerDeps deps);

}  // namespace velamor
