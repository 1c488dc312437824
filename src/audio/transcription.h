// The decoding settings and the text handling around one whisper.cpp run, free of whisper.cpp
// itself: the parameters chosen for an utterance, the thread count, and the assembly of the
// segments into the final text and language. Pure unless stated; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "audio/recogniser.h"
#include "core/result.h"

namespace velamor {

// What one whisper.cpp run is given that varies from call to call (with the input's length, the
// language and the environment); every other field of whisper_full_params is the same for every
// run and set by the recogniser.
struct DecodeOptions {
  int n_threads = 2;                          // from whisper_thread_count()
  int max_tokens = 16;                        // ⌈s × 8⌉ + 8 within [16, 96]
  int audio_ctx = 256;                        // encoder frames, see audio_ctx_for
  std::optional<std::string> initial_prompt;  // ZH_INITIAL_PROMPT for "zh" and "cmn"
  std::optional<std::string> language;        // none: detect the language
};

// Token budget for `n_samples` of 16 kHz audio: ⌈seconds × 8⌉ + 8, at least 16, at most 96.
int max_tokens_for(size_t n_samples);

// Encoder window: a = ⌈seconds × 50⌉, then ⌊(a + 127) / 64⌋ × 64 within [256, 1500].
int audio_ctx_for(size_t n_samples);

// The thread count for a value of VELA_WHISPER_THREADS (a decimal 32-bit integer, optionally
// signed, clamped to [1, 8]) or, when it is not such a number, from the cores this process may
// use (cpu_cores.h): 2 when unknown (0) or below 4, else half of them, at most 4; never more than
// the usable cores, nor more than the cores other work left free (when known; at least 1).
int whisper_thread_count(const std::optional<std::string>& env_value, long usable_cores,
                         std::optional<int> free_cores = std::nullopt);

// The same, reading VELA_WHISPER_THREADS and the usable cores now.
int whisper_thread_count(std::optional<int> free_cores = std::nullopt);

// The settings for one run, or "Language contains null byte". Reads the environment and the
// usable cores; `free_cores` as for whisper_thread_count.
Result<DecodeOptions> decode_options_for(size_t n_samples, const std::string& language,
                                         std::optional<int> free_cores = std::nullopt);

// The error text for a non-zero result of whisper_full_with_state.
std::string whisper_error_text(int code);

// Joins the segment texts (none for a segment without text): each is decoded as UTF-8 with
// replacement and trimmed; empty ones, ones starting with "(" or "[", "...", ones with a
// replacement character, hallucinations and junk are skipped; neighbours are joined with one
// space unless either side is a CJK ideograph, a kana or a Hangul syllable.
std::string join_segment_texts(const std::vector<std::optional<std::string>>& segments);

// The result of a successful run: the joined text, trimmed and with one repetition run
// collapsed; empty with the given language when it is junk or a hallucination. In automatic
// mode ("auto") the language is `detected` (or "auto" when none) corrected by the text's
// script; otherwise the given language.
Recognition finish_transcription(const std::vector<std::optional<std::string>>& segments,
                                 const std::string& language,
                                 const std::optional<std::string>& detected);

}  // namespace velamor
