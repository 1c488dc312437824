// The whisper.cpp recogniser: one model loaded from a file and one decoding state.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "audio/recogniser.h"
#include "core/result.h"

namespace velamor {

// The error texts of loading.
inline constexpr const char* WHISPER_CONTEXT_ERROR = "Failed to create a new whisper context.";

// Loads the model at `path` (GPU and flash attention off, no token-level timestamps) and
// creates its decoding state. Errors: a path with a NUL byte ("A null byte was detected in a
// user-provided string. Index: {}"), a file whisper.cpp cannot load or a state it cannot create
// (WHISPER_CONTEXT_ERROR). Logs "[asr] Whisper model loaded successfully" between the two. Safe
// from any thread; the recogniser it returns is used by one thread at a time, best the one that
// warms it up: the compute threads of whisper.cpp belong to the thread that first runs it.
//
// warm_up() runs the model once on a second of silence, so that the first utterance does not
// pay for whisper.cpp's set-up.
//
// Every run takes its thread count from whisper_thread_count (transcription.h): the cores the
// calling thread may use and, measured by an IdleCoreGauge (cpu_cores.h) whose reading thread
// the first run starts, how many of them other work left free just before the run. A count that
// differs from the previous run's is logged: "[asr] recognition threads: {} ({} usable cores,
// {} free)", the free count "?" while unknown.
//
// In automatic mode the recogniser detects the language from the encoder run of the
// transcription itself, at the utterance's audio_ctx (one window of up to 30 s, multilingual
// models; longer input and English-only models leave the detection to whisper.cpp), choosing
// as whisper.cpp's own detection chooses.
Result<std::unique_ptr<Recogniser>> load_whisper_recogniser(const std::filesystem::path& path);

// Whether whisper.cpp knows a language code, and the code of a language id ("" when none).
int whisper_language_id(const std::string& code);
std::string whisper_language_code(int id);

}  // namespace velamor
