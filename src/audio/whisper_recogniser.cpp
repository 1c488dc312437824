#include "audio/whisper_recogniser.h"

#include <whisper.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "audio/cpu_cores.h"
#include "audio/transcription.h"
#include "audio/whisper_params.h"
#include "core/log.h"

namespace velamor {

whisper_context_params whisper_load_params() {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = whisper_aheads{0, nullptr};
  params.dtw_mem_size = size_t{128} * 1024 * 1024;
  return params;
}

whisper_full_params whisper_run_params(const DecodeOptions& options) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.n_threads = options.n_threads;
  params.no_context = true;  // no text carried over from an earlier call
  params.no_timestamps = true;
  params.single_segment = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.max_tokens = options.max_tokens;
  params.audio_ctx = options.audio_ctx;
  if (options.initial_prompt) params.initial_prompt = options.initial_prompt->c_str();
  params.language = options.language ? options.language->c_str() : nullptr;
  params.suppress_blank = true;
  params.suppress_nst = true;  // non-speech tokens
  params.temperature = 0.0f;
  params.temperature_inc = 0.0f;  // no fallback to higher temperatures
  params.entropy_thold = 2.4f;
  params.logprob_thold = -1.0f;
  params.no_speech_thold = 0.6f;
  return params;
}

namespace {

// Longest input that whisper_full_with_state handles in one 30 s window.
constexpr size_t ONE_WINDOW_SAMPLES = 30 * 16000;

// Samples whisper.cpp reads whatever the count it is given: the spectrogram's reflective padding
// copies samples 1 to 200.
constexpr size_t WHISPER_READ_SAMPLES = 201;

// The language whisper.cpp's own detection would choose from the logits of a decoder run on the
// start-of-transcript token alone: the languages in the order of whisper.cpp's table (by code),
// sorted by logit as whisper_lang_auto_detect_with_state sorts them, so ties go the same way.
int top_language(whisper_context* ctx, const float* logits) {
  std::vector<std::pair<std::string, int>> table;
  for (int id = 0; id <= whisper_lang_max_id(); ++id) {
    if (const char* code = whisper_lang_str(id)) table.emplace_back(code, id);
  }
  std::sort(table.begin(), table.end());
  std::vector<std::pair<float, int>> ranked;
  ranked.reserve(table.size());
  for (const auto& [code, id] : table) ranked.emplace_back(logits[whisper_token_lang(ctx, id)], id);
  std::sort(ranked.begin(), ranked.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  return ranked.empty() ? -1 : ranked.front().second;
}

// Detects the language from the encoder run of whisper_full_with_state itself, so that "auto"
// costs one encoder run at the utterance's audio_ctx instead of a second one (at the previous
// call's audio_ctx, or the full 1500 frames on the first call) before it.
//
// The run is started with a guessed language. Its abort callback, which whisper.cpp calls after
// the encoder and after every decoder run, does the detection: after the encoder it decodes the
// start-of-transcript token alone and picks the language; after the prompt, if the guess was
// wrong, it decodes the prompt again with the detected language. The state is then what a run
// detecting first would have: the same key/value cache and the same logits (the first row, from
// which whisper.cpp computes the no-speech probability, holds the start-of-transcript logits).
class InRunDetection {
 public:
  InRunDetection(whisper_context* ctx, whisper_state* state, int n_threads, int guess)
      : ctx_(ctx), state_(state), n_threads_(n_threads), guess_(guess) {}

  // Whether the run's prompt is the one step() decodes again: one window, a multilingual model,
  // no earlier or prompt text, transcription without timestamps.
  static bool applies(whisper_context* ctx, const whisper_full_params& params, size_t samples) {
    return samples <= ONE_WINDOW_SAMPLES && whisper_is_multilingual(ctx) && params.no_context &&
           params.initial_prompt == nullptr && params.prompt_tokens == nullptr &&
           !params.translate && params.no_timestamps;
  }

  // The run's encoder-begin callback must call encoding() and its abort callback step().
  void attach(whisper_full_params& params) { params.language = whisper_lang_str(guess_); }

  // Called when the encoder is about to run.
  void encoding() { phase_ = Phase::Encoding; }

  bool encoder_ran() const { return phase_ != Phase::BeforeEncoder; }
  bool failed() const { return failed_; }
  int detected() const { return detected_; }

  // Called after the encoder and after every decoder run; true aborts the run.
  bool step() {
    if (phase_ == Phase::Encoding) {
      phase_ = Phase::Prompt;
      const whisper_token sot = whisper_token_sot(ctx_);
      if (whisper_decode_with_state(ctx_, state_, &sot, 1, 0, n_threads_) != 0) return fail();
      detected_ = top_language(ctx_, whisper_get_logits_from_state(state_));
      if (detected_ < 0) return fail();
    } else if (phase_ == Phase::Prompt) {
      phase_ = Phase::Decoding;
      if (detected_ != guess_) {
        const whisper_token prompt[] = {whisper_token_sot(ctx_),
                                        whisper_token_lang(ctx_, detected_),
                                        whisper_token_transcribe(ctx_), whisper_token_not(ctx_)};
        if (whisper_decode_with_state(ctx_, state_, prompt, 4, 0, n_threads_) != 0) return fail();
      }
    }
    return false;
  }

 private:
  enum class Phase { BeforeEncoder, Encoding, Prompt, Decoding };

  bool fail() {
    failed_ = true;
    return true;
  }

  whisper_context* ctx_;
  whisper_state* state_;
  int n_threads_;
  int guess_;
  Phase phase_ = Phase::BeforeEncoder;
  int detected_ = -1;
  bool failed_ = false;
};

// whisper_full_with_state returns this when its language detection fails.
constexpr int DETECTION_FAILED = -3;

// What whisper.cpp asks before the encoder, after it and after every decoder run (on the calling
// thread, between its steps, never within one): the caller's stop check first, then the in-run
// detection. Asking before the encoder spares its run, the longest step, to a stopped call.
class AbortHooks {
 public:
  AbortHooks(const StopCheck& stop, InRunDetection* detection)
      : stop_(stop), detection_(detection) {}

  void attach(whisper_full_params& params) {
    if (!stop_ && !detection_) return;
    params.encoder_begin_callback = [](whisper_context*, whisper_state*, void* self) {
      return static_cast<AbortHooks*>(self)->begin_encoder();
    };
    params.encoder_begin_callback_user_data = this;
    params.abort_callback = [](void* self) { return static_cast<AbortHooks*>(self)->ask(); };
    params.abort_callback_user_data = this;
  }
  bool stopped() const { return stopped_; }

 private:
  bool should_stop() {
    if (!stopped_ && stop_ && stop_()) stopped_ = true;
    return stopped_;
  }
  // False aborts the run.
  bool begin_encoder() {
    if (should_stop()) return false;
    if (detection_) detection_->encoding();
    return true;
  }
  // True aborts the run.
  bool ask() {
    if (should_stop()) return true;
    return detection_ && detection_->step();
  }

  const StopCheck& stop_;
  InRunDetection* detection_;
  bool stopped_ = false;
};

class WhisperRecogniser final : public Recogniser {
 public:
  WhisperRecogniser(whisper_context* ctx, whisper_state* state) : ctx_(ctx), state_(state) {}
  ~WhisperRecogniser() override {
    whisper_free_state(state_);
    whisper_free(ctx_);
  }
  WhisperRecogniser(const WhisperRecogniser&) = delete;
  WhisperRecogniser& operator=(const WhisperRecogniser&) = delete;

  using Recogniser::transcribe;
  Result<Recognition> transcribe(std::span<const float> samples, const std::string& language,
                                 const StopCheck& stop) override {
    if (samples.empty()) return Recognition{"", language};
    // The cores other work left free just before this run size its threads.
    const std::optional<int> free_cores = idle_cores_.start();
    const GaugeStop gauge_stop{idle_cores_};
    auto options = decode_options_for(samples.size(), language, free_cores);
    if (!options) return Err{options.error()};
    if (options->n_threads != threads_) {
      threads_ = options->n_threads;
      log_line(fmt::format("[asr] recognition threads: {} ({} usable cores, {} free)", threads_,
                           usable_cores(), free_cores ? std::to_string(*free_cores) : "?"));
    }
    whisper_full_params params = whisper_run_params(*options);
    // Shorter input is read from a copy followed by silence; the count stays the input's own,
    // so whisper.cpp computes the same frames.
    std::vector<float> padded;
    if (samples.size() < WHISPER_READ_SAMPLES) {
      padded.assign(samples.begin(), samples.end());
      padded.resize(WHISPER_READ_SAMPLES, 0.0f);
    }
    const float* data = padded.empty() ? samples.data() : padded.data();

    std::optional<std::string> detected;
    if (language == "auto" && InRunDetection::applies(ctx_, params, samples.size())) {
      InRunDetection detection(ctx_, state_, params.n_threads, guess_);
      detection.attach(params);
      AbortHooks hooks(stop, &detection);
      hooks.attach(params);
      const int code =
          whisper_full_with_state(ctx_, state_, params, data, static_cast<int>(samples.size()));
      if (hooks.stopped()) return Err{RECOGNITION_STOPPED_ERROR};
      if (detection.failed()) return Err{whisper_error_text(DETECTION_FAILED)};
      if (code != 0) return Err{whisper_error_text(code)};
      if (detection.encoder_ran()) {
        guess_ = detection.detected();
        if (const char* code_text = whisper_lang_str(guess_)) detected = std::string(code_text);
      } else if (whisper_n_len_from_state(state_) == 0) {
        // Too short for a single spectrogram frame: whisper.cpp's detection has nothing to read.
        return Err{whisper_error_text(DETECTION_FAILED)};
      }
    } else {
      AbortHooks hooks(stop, nullptr);
      hooks.attach(params);
      const int code =
          whisper_full_with_state(ctx_, state_, params, data, static_cast<int>(samples.size()));
      if (hooks.stopped()) return Err{RECOGNITION_STOPPED_ERROR};
      if (code != 0) return Err{whisper_error_text(code)};
      if (language == "auto") {
        const int id = whisper_full_lang_id_from_state(state_);
        if (id >= 0) {
          if (const char* code_text = whisper_lang_str(id)) detected = std::string(code_text);
        }
      }
    }

    std::vector<std::optional<std::string>> segments;
    const int n = whisper_full_n_segments_from_state(state_);
    for (int i = 0; i < n; ++i) {
      const char* text = whisper_full_get_segment_text_from_state(state_, i);
      segments.push_back(text ? std::optional<std::string>(text) : std::nullopt);
    }
    return finish_transcription(segments, language, detected);
  }

  // One run on a second of silence: whisper.cpp sets up its compute buffers, worker threads and
  // caches on the first run of a state (and of each graph shape), which would otherwise delay
  // the first utterance. "auto" runs every step a fixed language runs and the detection's own
  // decoder runs too; what silence seems to be spoken in is not kept as the next guess.
  void warm_up() override {
    (void)transcribe(std::vector<float>(16000, 0.0f), "auto");
    guess_ = 0;
  }

 private:
  struct GaugeStop {
    explicit GaugeStop(IdleCoreGauge& g) : gauge(g) {}
    IdleCoreGauge& gauge;
    GaugeStop(const GaugeStop&) = delete;
    GaugeStop& operator=(const GaugeStop&) = delete;
    ~GaugeStop() { gauge.stop(); }
  };

  whisper_context* ctx_;
  whisper_state* state_;
  int guess_ = 0;  // the language detected last ("en" at first): the prompt it starts with
  IdleCoreGauge idle_cores_;
  int threads_ = 0;  // of the last run, logged when it changes
};

}  // namespace

Result<std::unique_ptr<Recogniser>> load_whisper_recogniser(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (auto nul = text.find('\0'); nul != std::string::npos) {
    return Err{fmt::format("A null byte was detected in a user-provided string. Index: {}", nul)};
  }
  whisper_context* ctx =
      whisper_init_from_file_with_params_no_state(text.c_str(), whisper_load_params());
  if (!ctx) return Err{WHISPER_CONTEXT_ERROR};
  log_line("[asr] Whisper model loaded successfully");
  whisper_state* state = whisper_init_state(ctx);
  if (!state) {
    whisper_free(ctx);
    return Err{WHISPER_CONTEXT_ERROR};
  }
  return std::unique_ptr<Recogniser>(std::make_unique<WhisperRecogniser>(ctx, state));
}

int whisper_language_id(const std::string& code) { return whisper_lang_id(code.c_str()); }

std::string whisper_language_code(int id) {
  const char* code = whisper_lang_str(id);
  return code ? std::string(code) : std::string();
}

}  // namespace velamor
