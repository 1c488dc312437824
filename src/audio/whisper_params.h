// Internal to whisper_recogniser.cpp, which defines these: whisper.cpp's parameter records as the
// recogniser fills them. Declared for the tests alone, which hold the records against the rules
// field by field and run whisper.cpp itself beside the recogniser with the very same parameters.
#pragma once

#include <whisper.h>

#include "audio/transcription.h"

namespace velamor {

// whisper_context_params for loading: GPU, flash attention and DTW off, 128 MiB DTW memory.
whisper_context_params whisper_load_params();

// whisper_full_default_params(GREEDY) with the fixed settings of recognition (greedy, one
// segment, no context, timestamps or printing, the thresholds) and the fields of `options`
// written over it. The text pointers point into `options`, which must outlive the record.
whisper_full_params whisper_run_params(const DecodeOptions& options);

}  // namespace velamor
