#include "audio/whisper_recogniser.h"

#include <whisper.h>

#include <fmt/format.h>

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
  params.greedy.best_of = options.best_of;
  params.n_threads = options.n_threads;
  params.no_context = options.no_context;
  params.no_timestamps = options.no_timestamps;
  params.single_segment = options.single_segment;
  params.print_special = options.print_special;
  params.print_progress = options.print_progress;
  params.print_realtime = options.print_realtime;
  params.print_timestamps = options.print_timestamps;
  params.max_tokens = options.max_tokens;
  params.audio_ctx = options.audio_ctx;
  if (options.initial_prompt) params.initial_prompt = options.initial_prompt->c_str();
  params.language = options.language ? options.language->c_str() : nullptr;
  params.suppress_blank = options.suppress_blank;
  params.suppress_nst = options.suppress_nst;
  params.temperature = options.temperature;
  params.temperature_inc = options.temperature_inc;
  params.entropy_thold = options.entropy_thold;
  params.logprob_thold = options.logprob_thold;
  params.no_speech_thold = options.no_speech_thold;
  return params;
}

namespace {

class WhisperRecogniser final : public Recogniser {
 public:
  WhisperRecogniser(whisper_context* ctx, whisper_state* state) : ctx_(ctx), state_(state) {}
  ~WhisperRecogniser() override {
    whisper_free_state(state_);
    whisper_free(ctx_);
  }
  WhisperRecogniser(const WhisperRecogniser&) = delete;
  WhisperRecogniser& operator=(const WhisperRecogniser&) = delete;

  Result<Recognition> transcribe(std::span<const float> samples,
                                 const std::string& language) override {
    if (samples.empty()) return Recognition{"", language};
    auto options = decode_options_for(samples.size(), language);
    if (!options) return Err{options.error()};
    const whisper_full_params params = whisper_run_params(*options);

    const int code = whisper_full_with_state(ctx_, state_, params, samples.data(),
                                             static_cast<int>(samples.size()));
    if (code != 0) return Err{whisper_error_text(code)};

    std::optional<std::string> detected;
    if (language == "auto") {
      const int id = whisper_full_lang_id_from_state(state_);
      if (id >= 0) {
        if (const char* code_text = whisper_lang_str(id)) detected = std::string(code_text);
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

 private:
  whisper_context* ctx_;
  whisper_state* state_;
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
