#include "audio/asr_worker.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "audio/segmenter.h"
#include "audio/text_filters.h"
#include "audio/transcripts.h"
#include "audio/whisper_recogniser.h"
#include "core/env.h"
#include "core/log.h"
#include "core/page_events.h"
#include "core/settings.h"
#include "core/utf8.h"
#include "store/model_lookup.h"
#include "store/set_aside.h"
#include "store/whisper_model_check.h"
#include "translate/languages.h"

namespace velamor {

std::atomic<uint64_t> NEXT_UTTERANCE_ID{1};
std::atomic<uint64_t> SAMPLES_TOTAL{0};

std::optional<std::filesystem::path> resolve_whisper_model_with(
    const std::function<std::optional<std::filesystem::path>(const std::string&)>& find) {
  for (const std::string& id : {current_asr_model(), std::string("base"), std::string("small"),
                                std::string("tiny"), std::string("turbo")}) {
    if (auto path = find(id)) return path;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_whisper_model() {
  const AppHandlePtr* stored = PIPELINE_APP_HANDLE.get();
  const AppHandle* app = stored ? stored->get() : nullptr;
  return resolve_whisper_model_with(
      [app](const std::string& id) { return find_whisper_model_file(id, app); });
}

void emit_transcription(const AppHandlePtr& app, uint64_t id, const std::string& text,
                        const std::string& language, bool is_final) {
  if (!app) return;
  try {
    app->emit(TRANSCRIPTION_EVENT, transcription_payload(id, text, language, is_final));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[asr] Failed to emit transcription event: %s\n", e.what());
  }
}

namespace {

struct DamagedModelHandlerSlot {
  std::mutex mutex;
  DamagedModelHandler handler;
};
DamagedModelHandlerSlot& damaged_model_handler() {
  static DamagedModelHandlerSlot slot;
  return slot;
}

void tell_damaged_model(const AppHandlePtr& app, const DamagedModelFile& file) {
  DamagedModelHandler handler;
  {
    auto& slot = damaged_model_handler();
    std::lock_guard lock(slot.mutex);
    handler = slot.handler;
  }
  if (handler) handler(app, file);
}

}  // namespace

void set_damaged_model_handler(DamagedModelHandler handler) {
  auto& slot = damaged_model_handler();
  std::lock_guard lock(slot.mutex);
  slot.handler = std::move(handler);
}

AsrWorkerDeps default_asr_worker_deps() {
  return AsrWorkerDeps{
      .resolve_model = [] { return resolve_whisper_model(); },
      .check_model =
          [](const std::filesystem::path& path) {
            return check_whisper_model_file(path, WhisperCheckDepth::Full);
          },
      .on_damaged_model = tell_damaged_model,
      .load = load_whisper_recogniser,
      .now = [] { return std::chrono::steady_clock::now(); },
      .target_language = [](const std::string& lang) { return translation_target_language(lang); },
      .paused = is_paused,
      .model_poll = MODEL_POLL_INTERVAL,
  };
}

namespace {

void log_worker_error(const std::string& error) {
  const std::string line = fmt::format("[asr] Error in ASR worker thread: {}", error);
  log_line(line);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Sleeps the whole duration; std::this_thread::sleep_for resumes after signals by itself.
void pause_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

class AsrWorker {
 public:
  AsrWorker(AppHandlePtr app, Receiver<AudioChunk>& audio_rx,
            Sender<TranslationRequest>& request_tx, uint64_t generation, AsrWorkerDeps& deps,
            Recogniser& recogniser)
      : app_(std::move(app)),
        audio_rx_(audio_rx),
        request_tx_(request_tx),
        generation_(generation),
        deps_(deps),
        recogniser_(recogniser) {}

  void run() {
    current_id_ = NEXT_UTTERANCE_ID.fetch_add(1);
    last_alive_ = std::chrono::steady_clock::now();
    log_line("[asr] worker loop started");
    while (run_is_live(generation_)) {
      alive_line();
      if (deps_.paused && deps_.paused()) {
        drop_while_paused();
        continue;
      }
      receive();
      report_discarded_cut();
      if (!finals_.empty()) {
        process_final();
        continue;
      }
      consider_preview();
    }
  }

 private:
  void alive_line() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_alive_ < ALIVE_INTERVAL) return;
    log_line(fmt::format("[asr] alive: samples_total={} finals_q={}", SAMPLES_TOTAL.load(),
                         finals_.size()));
    last_alive_ = now;
  }

  void take(AudioChunk chunk) {
    SAMPLES_TOTAL.fetch_add(chunk.size());
    if (auto utterance = segmenter_.push_samples(chunk)) finals_.push_back(std::move(*utterance));
  }

  void receive() {
    const auto deadline = std::chrono::steady_clock::now() + AUDIO_RECEIVE_DEADLINE;
    AudioChunk chunk;
    const RecvStatus status = audio_rx_.recv_for(AUDIO_RECEIVE_DEADLINE, chunk);
    if (status == RecvStatus::Item) {
      take(std::move(chunk));
      while (auto more = audio_rx_.try_recv()) take(std::move(*more));
    } else if (status == RecvStatus::Closed && finals_.empty()) {
      // With the capture side gone there is nothing to wait for; keep the pass rate of an idle
      // loop instead of spinning until the run check ends the worker.
      std::this_thread::sleep_until(deadline);
    }
  }

  // A pause means the user does not want to be heard: what arrives meanwhile is neither
  // recognised nor written down, and no utterance spans the pause.
  void drop_while_paused() {
    AudioChunk chunk;
    if (audio_rx_.recv_for(AUDIO_RECEIVE_DEADLINE, chunk) == RecvStatus::Closed) {
      std::this_thread::sleep_for(AUDIO_RECEIVE_DEADLINE);
    }
    while (audio_rx_.try_recv()) {
    }
    if (segmenter_.in_speech || !segmenter_.buffer.empty() || !finals_.empty()) {
      segmenter_ = SpeechSegmenter();
      finals_.clear();
    }
  }

  void report_discarded_cut() {
    const bool dropped = segmenter_.dropped;
    segmenter_.dropped = false;
    if (dropped && finals_.empty()) {
      emit_transcription(app_, current_id_, "", "auto", true);
      current_id_ = NEXT_UTTERANCE_ID.fetch_add(1);
    }
  }

  std::string setting() const { return current_asr_language().value_or("auto"); }

  void process_final() {
    while (finals_.size() > FINALS_QUEUE_KEEP) finals_.pop_front();
    std::vector<float> utterance = std::move(finals_.front());
    finals_.pop_front();
    log_line(fmt::format("[asr] final chunk {} samples", utterance.size()));

    const std::string asr_setting = setting();
    std::string language = effective_asr_language(lock_, asr_setting, deps_.now());
    const MonotonicTime started = deps_.now();
    Result<Recognition> result = recogniser_.transcribe(utterance, language);

    if (asr_setting == "auto" && language != "auto" && result.ok() && !result->text.empty()) {
      const Script script = script_of_text(result->text);
      if (script != Script::None && script != script_of_language(language)) {
        log_line(fmt::format("[asr] script mismatch under forced {}; re-detecting", language));
        reset_language_lock(lock_);
        language = "auto";
        result = recogniser_.transcribe(utterance, language);
      }
    }

    update_load_ratio(started, utterance.size());

    if (!result.ok()) {
      log_line(fmt::format("[asr] Transcription error: {}", result.error()));
      emit_transcription(app_, current_id_, "", "auto", true);
    } else if (result->text.empty()) {
      emit_transcription(app_, current_id_, "", result->language, true);
    } else {
      const Recognition& r = *result;
      log_line(fmt::format("[asr] Final id={} ({}): {}", current_id_, r.language, r.text));
      update_language_lock(lock_, asr_setting, r.language, deps_.now());
      emit_transcription(app_, current_id_, r.text, r.language, true);
      append_transcript_entry(current_id_, r.language, r.text);
      const std::string target = deps_.target_language(r.language);
      (void)request_tx_.send(TranslationRequest{r.text, r.language, target, current_id_});
    }
    current_id_ = NEXT_UTTERANCE_ID.fetch_add(1);
  }

  std::chrono::nanoseconds elapsed(MonotonicTime started) const {
    const auto now = deps_.now();
    if (now < started) return std::chrono::nanoseconds{0};
    return now - started;
  }

  void update_load_ratio(MonotonicTime started, size_t samples) {
    const float audio_seconds = std::max(static_cast<float>(samples) / 16000.0f, 0.2f);
    const float y = std::chrono::duration<float>(elapsed(started)).count() / audio_seconds;
    load_ratio_ = load_ratio_ == 0.0f ? y : 0.6f * load_ratio_ + 0.4f * y;
    // Whole milliseconds by integer division: through seconds in floating point, 1001 ms
    // would print as 1000.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed(started)).count();
    log_line(fmt::format("[asr] infer {}ms for {:.1f}s audio, load_ratio={:.2f}", ms,
                         static_cast<float>(samples) / 16000.0f, load_ratio_));
  }

  void consider_preview() {
    const bool previews_on = env_text("VELA_PREVIEW") != std::optional<std::string>("0");
    if (!(segmenter_.in_speech && segmenter_.voiced_samples >= segmenter_.min_voiced &&
          segmenter_.samples_since_preview >= PREVIEW_INTERVAL_SAMPLES)) {
      return;
    }
    segmenter_.samples_since_preview = 0;
    if (!previews_on || load_ratio_ > PREVIEW_MAX_LOAD_RATIO) return;

    const std::vector<float> copy = segmenter_.buffer;
    const std::string language = effective_asr_language(lock_, setting(), deps_.now());
    Result<Recognition> result = recogniser_.transcribe(copy, language);
    if (!result.ok() || result->text.empty()) return;
    if (!run_is_live(generation_)) return;
    log_line(fmt::format("[asr] preview id={}: {}", current_id_, result->text));
    emit_transcription(app_, current_id_, result->text, result->language, false);
  }

  AppHandlePtr app_;
  Receiver<AudioChunk>& audio_rx_;
  Sender<TranslationRequest>& request_tx_;
  const uint64_t generation_;
  AsrWorkerDeps& deps_;
  Recogniser& recogniser_;

  SpeechSegmenter segmenter_;
  std::deque<std::vector<float>> finals_;
  uint64_t current_id_ = 0;
  LanguageLock lock_;
  float load_ratio_ = 0.0f;
  std::chrono::steady_clock::time_point last_alive_;
};

}  // namespace

namespace {

enum class SetAside { Moved, Gone, Stuck };

// Moves a model file that failed the check out of the way and tells of it.
SetAside set_aside_damaged_model(const AppHandlePtr& app, const std::filesystem::path& path,
                                 const std::string& reason, const AsrWorkerDeps& deps) {
  DamagedModelFile file{.path = path, .reason = reason};
  auto moved = set_aside(path);
  if (moved) {
    file.set_aside_as = *moved;
    log_line(fmt::format("[asr] Model file {} is damaged ({}); set aside as {}", path.string(),
                         reason, moved->string()));
  } else {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      return SetAside::Gone;
    }
    file.rename_error = moved.error();
    log_worker_error(fmt::format("model file {} is damaged ({}) and cannot be set aside: {}",
                                 path.string(), reason, moved.error()));
  }
  if (deps.on_damaged_model) deps.on_damaged_model(app, file);
  return moved ? SetAside::Moved : SetAside::Stuck;
}

}  // namespace

void run_asr_worker_with(AppHandlePtr app, Receiver<AudioChunk> audio_rx,
                         Sender<TranslationRequest> request_tx, uint64_t generation,
                         AsrWorkerDeps deps) {
  std::optional<std::filesystem::path> path;
  for (;;) {
    path = deps.resolve_model();
    if (!path) {
      log_line(fmt::format("[asr] Model '{}' not found yet, waiting for download...",
                           current_asr_model()));
      while (!path) {
        if (!run_is_live(generation)) return;
        while (audio_rx.try_recv()) {
        }
        pause_for(deps.model_poll);
        path = deps.resolve_model();
      }
    }
    if (!run_is_live(generation)) return;
    if (!is_valid_utf8(path->string())) break;  // reported below
    // whisper.cpp aborts the process on some malformed files instead of failing.
    if (!deps.check_model) break;
    auto checked = deps.check_model(*path);
    if (checked) break;
    switch (set_aside_damaged_model(app, *path, checked.error(), deps)) {
      case SetAside::Moved:
        continue;
      case SetAside::Gone:
        pause_for(deps.model_poll);
        continue;
      case SetAside::Stuck:
        return;
    }
  }

  const std::string path_text = path->string();
  if (!is_valid_utf8(path_text)) {
    log_worker_error("Invalid model path string");
    return;
  }
  log_line(fmt::format("[asr] Loading model: {}", path_text));
  auto recogniser = deps.load(*path);
  if (!recogniser) {
    log_worker_error(recogniser.error());
    return;
  }
  AsrWorker worker(std::move(app), audio_rx, request_tx, generation, deps, *recogniser.value());
  worker.run();
}

void run_asr_worker(AppHandlePtr app, Receiver<AudioChunk> audio_rx,
                    Sender<TranslationRequest> request_tx, uint64_t generation) {
  run_asr_worker_with(std::move(app), std::move(audio_rx), std::move(request_tx), generation,
                      default_asr_worker_deps());
}

}  // namespace velamor
