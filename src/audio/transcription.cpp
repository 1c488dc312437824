/*
 * Turns an utterance's sample count, its language and the environment into whisper.cpp settings,
 * and the segments a run returns into the final text and language. Sample counts are read as 16
 * kHz audio throughout. decode_options_for gathers the thread count, token budget and encoder
 * window; finish_transcription filters each segment in join_segment_texts, then collapses
 * repetition and runs the text_filters checks again on the joined text. Nothing here calls
 * whisper.cpp.
 */
#include "audio/transcription.h"

#include <charconv>
#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "audio/char_classes.h"
#include "audio/cpu_cores.h"
#include "audio/text_filters.h"
#include "core/env.h"
#include "core/utf8.h"

namespace velamor {
namespace {

// For example 24000 samples are 1.5 seconds.
float seconds_of(size_t n_samples) { return static_cast<float>(n_samples) / 16000.0f; }

// A decimal 32-bit integer: an optional sign, then digits only (no spaces, no other text).
std::optional<int32_t> parse_i32(const std::string& text) {
  size_t start = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) start = 1;
  // Rejects an empty string or a lone sign, so text[0] below is only read on non-empty text.
  if (start == text.size()) return std::nullopt;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  int64_t value = 0;
  for (size_t i = start; i < text.size(); ++i) {
    value = value * 10 + (text[i] - '0');
    // Allowing INT32_MAX + 1 lets "-2147483648" through, and the early stop keeps a long digit
    // string from overflowing the 64-bit sum.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) return std::nullopt;
  }
  if (text[0] == '-') value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

bool joins_without_space(char32_t c) {
  return is_cjk_ideograph(c) || is_kana(c) || is_hangul_syllable(c);
}

}  // namespace

int max_tokens_for(size_t n_samples) {
  // 1.5 s gives ⌈12⌉ + 8 = 20; 0 samples give 8, raised to 16; 30 s give 248, cut to 96.
  const float tokens = std::ceil(seconds_of(n_samples) * 8.0f) + 8.0f;
  return static_cast<int>(std::clamp(tokens, 16.0f, 96.0f));
}

int audio_ctx_for(size_t n_samples) {
  const auto a = static_cast<long long>(std::ceil(seconds_of(n_samples) * 50.0f));
  // 5 s gives a = 250, (250 + 127) / 64 = 5, so 320 frames; 1 s gives 128, raised to 256; 30 s
  // gives 1600, cut to 1500.
  const long long frames = (a + 127) / 64 * 64;
  return static_cast<int>(std::clamp(frames, 256LL, 1500LL));
}

int whisper_thread_count(const std::optional<std::string>& env_value, long usable_cores,
                         std::optional<int> free_cores) {
  if (env_value) {
    // A parsable value wins outright, ignoring the cores: "0" gives 1, "12" gives 8; " 4" does not
    // parse and falls through.
    if (auto n = parse_i32(*env_value)) return std::clamp<int32_t>(*n, 1, 8);
  }
  // 6 cores give 3, 16 give 4, 1 gives 2 and is then cut to 1; 0 (unknown) keeps 2 because the cap
  // applies only when above 0.
  long threads = usable_cores < 4 ? 2 : std::min<long>(usable_cores / 2, 4);
  // A thread beyond the cores there are waits off its core at every step, and the others with it.
  if (usable_cores > 0) threads = std::min(threads, usable_cores);
  // A free count of 0 or below still leaves one thread.
  if (free_cores) threads = std::min<long>(threads, std::max(*free_cores, 1));
  return static_cast<int>(threads);
}

int whisper_thread_count(std::optional<int> free_cores) {
  return whisper_thread_count(env_text("VELA_WHISPER_THREADS"), usable_cores(), free_cores);
}

Result<DecodeOptions> decode_options_for(size_t n_samples, const std::string& language,
                                         std::optional<int> free_cores) {
  if (language.find('\0') != std::string::npos) return Err{"Language contains null byte"};
  DecodeOptions options;
  options.n_threads = whisper_thread_count(free_cores);
  options.max_tokens = max_tokens_for(n_samples);
  options.audio_ctx = audio_ctx_for(n_samples);
  if (language == "zh" || language == "cmn")
    options.initial_prompt = std::string(ZH_INITIAL_PROMPT);
  // With "auto" the language stays unset, so the run detects it.
  if (language != "auto") options.language = language;
  return options;
}

std::string whisper_error_text(int code) {
  switch (code) {
    case -1:
      return "Failed to calculate the spectrogram for some reason.";
    case 7:
      return "Failed to run the encoder.";
    case 8:
      return "Failed to run the decoder.";
    default:
      return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}",
                         code);
  }
}

std::string join_segment_texts(const std::vector<std::optional<std::string>>& segments) {
  std::u32string joined;
  for (const auto& raw : segments) {
    if (!raw) continue;
    const std::string text = trim_text(utf8_lossy(*raw));
    // Drops bracketed segments such as "[Music]" or "(applause)".
    if (text.empty() || text[0] == '(' || text[0] == '[' || text == "...") continue;
    const std::u32string chars = decode_utf8(text);
    if (chars.find(U'\uFFFD') != std::u32string::npos ||
        chars.find(U'\uFFFE') != std::u32string::npos) {
      continue;
    }
    if (is_hallucination(text) || is_junk_text(text)) continue;
    // A space goes in only when neither the last joined character nor the new first one is an
    // ideograph, kana or Hangul syllable: "hello" + "world" gives "hello world", "你好" + "world"
    // gives "你好world".
    if (!joined.empty() && !joins_without_space(joined.back()) &&
        !joins_without_space(chars.front())) {
      joined.push_back(U' ');
    }
    joined += chars;
  }
  return encode_utf8(joined);
}

Recognition finish_transcription(const std::vector<std::optional<std::string>>& segments,
                                 const std::string& language,
                                 const std::optional<std::string>& detected) {
  // The joined text is checked again because joining and collapsing can form a loop or phrase that
  // no single segment held.
  const std::string text = collapse_repetition(trim_text(join_segment_texts(segments)));
  if (is_junk_text(text) || is_hallucination(text)) return Recognition{"", language};
  // An explicit language is returned as given, whatever script the text is in.
  if (language != "auto") return Recognition{text, language};
  return Recognition{text, language_from_script(detected.value_or("auto"), text)};
}

}  // namespace velamor
