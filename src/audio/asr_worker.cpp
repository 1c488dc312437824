#include "audio/asr_worker.h"

#include <cstdio>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "audio/segmenter.h"
#include "audio/text_filters.h"
#include "audio/transcripts.h"
#include "core/env.h"
#include "core/log.h"
#include "core/page_events.h"
#include "core/settings.h"
#include "translate/languages.h"

namespace velamor {

std::atomic<uint64_t> NEXT_UTTERANCE_ID{1};
std::atomic<uint64_t> SAMPLES_TOTAL{0};

void emit_transcription(const AppHandlePtr& app, uint64_t id, const std::string& text,
                        const std::string& language, bool is_final) {
  if (!app) return;
  try {
    app->emit(TRANSCRIPTION_EVENT, transcription_payload(id, text, language, is_final));
  } catch (const std::exception& e) {
    print_line(stderr, std::string("[asr] Failed to emit transcription event: ") + e.what());
  }
}

namespace {

void tell_recognition_error(const AppHandlePtr& app, const std::string& error) {
  if (!app) return;
  try {
    app->emit(RECOGNITION_ERROR_EVENT,
              recognition_error_payload(fmt::format(RECOGNITION_RESTART_MESSAGE, error)));
  } catch (const std::exception& e) {
    print_line(stderr, std::string("[asr] Failed to emit recognition error event: ") + e.what());
  }
}

}  // namespace

AsrWorkerDeps default_asr_worker_deps() {
  AsrWorkerDeps deps;
  static_cast<SpeechModelSupply&>(deps) = default_speech_model_supply();
  deps.now = [] { return std::chrono::steady_clock::now(); };
  deps.target_language = [](const std::string& lang) { return translation_target_language(lang); };
  deps.paused = is_paused;
  return deps;
}

namespace {

// About three buffers of the capture stream (some 10 ms each).
constexpr std::chrono::milliseconds IDLE_GATHER{30};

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

  // Returns when the run ends, or with what the recogniser threw (then the model is not to be
  // used again).
  std::optional<std::string> run() {
    current_id_ = NEXT_UTTERANCE_ID.fetch_add(1);
    last_alive_ = std::chrono::steady_clock::now();
    log_line("[asr] worker loop started");
    while (run_is_live(generation_)) {
      try {
        pass();
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    }
    return std::nullopt;
  }

  // Whether a transcription has come back from the recogniser.
  bool recognised() const { return recognised_; }

 private:
  void pass() {
    alive_line();
    if (deps_.paused && deps_.paused()) {
      drop_while_paused();
      return;
    }
    receive();
    report_discarded_cut();
    if (!finals_.empty()) {
      process_final();
      return;
    }
    consider_preview();
  }

  Result<Recognition> transcribe(std::span<const float> samples, const std::string& language,
                                 const StopCheck& stop = StopCheck()) {
    Result<Recognition> result = recogniser_.transcribe(samples, language, stop);
    recognised_ = true;
    return result;
  }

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

  // Whether a cut is waiting to be told: a final to recognise or a discard to clear.
  bool cut_waiting() const { return !finals_.empty() || segmenter_.dropped; }

  // Takes every chunk already in the channel; false when there was none.
  bool take_waiting() {
    bool took = false;
    while (auto more = audio_rx_.try_recv()) {
      take(std::move(*more));
      took = true;
    }
    return took;
  }

  void receive() {
    // A cut that arrived during a preview goes first; waiting for more audio would only delay it.
    if (cut_waiting()) {
      take_waiting();
      return;
    }
    // Outside an utterance no cut waits for the next samples: letting a few device buffers
    // gather before taking them spares a wake-up per buffer while nobody speaks.
    if (!segmenter_.in_speech) {
      std::this_thread::sleep_for(IDLE_GATHER);
      if (take_waiting()) return;
    }
    const auto deadline = std::chrono::steady_clock::now() + AUDIO_RECEIVE_DEADLINE;
    AudioChunk chunk;
    const RecvStatus status = audio_rx_.recv_for(AUDIO_RECEIVE_DEADLINE, chunk);
    if (status == RecvStatus::Item) {
      take(std::move(chunk));
      take_waiting();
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
    Result<Recognition> result = transcribe(utterance, language);

    if (asr_setting == "auto" && language != "auto" && result.ok() && !result->text.empty()) {
      const Script script = script_of_text(result->text);
      if (script != Script::None && script != script_of_language(language)) {
        log_line(fmt::format("[asr] script mismatch under forced {}; re-detecting", language));
        reset_language_lock(lock_);
        language = "auto";
        result = transcribe(utterance, language);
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
      log_sentence_line(fmt::format("[asr] Final id={} ({}): {}", current_id_, r.language, r.text));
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
    if (!(segmenter_.in_speech && segmenter_.voiced_samples >= segmenter_.min_voiced &&
          segmenter_.samples_since_preview >= PREVIEW_INTERVAL_SAMPLES)) {
      return;
    }
    segmenter_.samples_since_preview = 0;
    // Read when a preview is due rather than on every pass, which scans the environment.
    const bool previews_on = env_text("VELA_PREVIEW") != std::optional<std::string>("0");
    if (!previews_on || load_ratio_ > PREVIEW_MAX_LOAD_RATIO) return;

    // The segmenter goes on taking audio while the copy is recognised.
    const std::vector<float> copy = segmenter_.buffer;
    const std::string language = effective_asr_language(lock_, setting(), deps_.now());
    Result<Recognition> result = transcribe(copy, language, [this] { return preview_overtaken(); });
    if (cut_waiting()) {
      log_sentence_line(
          fmt::format("[asr] preview id={} abandoned: the utterance was cut", current_id_));
      return;
    }
    if (!result.ok() || result->text.empty()) return;
    if (!run_is_live(generation_)) return;
    log_sentence_line(fmt::format("[asr] preview id={}: {}", current_id_, result->text));
    emit_transcription(app_, current_id_, result->text, result->language, false);
  }

  // Asked by the recogniser between its steps of a preview, on this thread. A preview nobody
  // will see is not worth finishing: not once the run has ended (a restart waits for this
  // worker), nor once the utterance has been cut (its final would wait). Audio that has arrived
  // meanwhile is segmented here, so that the cut is seen as soon as its audio is in.
  bool preview_overtaken() {
    if (!run_is_live(generation_)) return true;
    take_waiting();
    return cut_waiting();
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
  bool recognised_ = false;
};

constexpr std::chrono::seconds RESTART_PAUSE{1};

}  // namespace

void run_asr_worker_with(AppHandlePtr app, Receiver<AudioChunk> audio_rx,
                         Sender<TranslationRequest> request_tx, uint64_t generation,
                         AsrWorkerDeps deps) {
  const auto live = [generation] { return run_is_live(generation); };
  while (live()) {
    std::optional<ReadySpeechModel> model;
    switch (obtain_speech_model(app, audio_rx, generation, deps, model)) {
      case Obtained::Ready:
        break;
      case Obtained::LookAgain:
        continue;
      case Obtained::End:
        return;
    }

    AsrWorker worker(app, audio_rx, request_tx, generation, deps, *model->recogniser);
    const std::optional<std::string> failure = worker.run();
    if (!failure) {
      if (model->source) model->lease.keep(std::move(model->recogniser), *model->source);
      return;
    }
    // The engine threw: its state is not to be trusted, so the model goes.
    free_speech_model(std::move(model->recogniser));
    if (!model->proven && !worker.recognised()) {
      if (set_aside_damaged_speech_model(
              app, model->path, model->source,
              fmt::format("the model failed its first run: {}", *failure),
              deps) == SetAside::Stuck) {
        return;
      }
      continue;
    }
    log_line(fmt::format("[asr] Recognition failed: {}; starting again", *failure));
    tell_recognition_error(app, *failure);
    model.reset();
    for (auto waited = std::chrono::milliseconds(0); waited < RESTART_PAUSE && live();
         waited += deps.model_poll) {
      std::this_thread::sleep_for(deps.model_poll);
    }
  }
}

void run_asr_worker(AppHandlePtr app, Receiver<AudioChunk> audio_rx,
                    Sender<TranslationRequest> request_tx, uint64_t generation) {
  run_asr_worker_with(std::move(app), std::move(audio_rx), std::move(request_tx), generation,
                      default_asr_worker_deps());
}

}  // namespace velamor
