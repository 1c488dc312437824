// The capture thread: opens the input device(s) and sends 16 kHz mono chunks.
#pragma once

#include <cstdint>

#include "audio/pipeline.h"

namespace velamor {

// Body of the thread "audio-recording-thread". Returns when the run ends.
void run_audio_capture(AppHandlePtr app, Sender<AudioChunk> audio_tx, uint64_t generation);

}  // namespace velamor
