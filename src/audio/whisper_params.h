// Internal to the whisper.cpp layer (and its tests): the translation of our decode options into
// whisper.cpp's parameter records.
#pragma once

#include <whisper.h>

#include "audio/transcription.h"

namespace velamor {

// whisper_context_params for loading: GPU, flash attention and DTW off, 128 MiB DTW memory.
whisper_context_params whisper_load_params();

// whisper_full_default_params(GREEDY) with the fields of `options` written over it. The text
// pointers point into `options`, which must outlive the returned record.
whisper_full_params whisper_run_params(const DecodeOptions& options);

}  // namespace velamor
