// The recognition worker: segments audio, recognises utterances, sends previews and finals.
#pragma once

#include <cstdint>

#include "audio/pipeline.h"

namespace velamor {

// Body of the thread "whisper-asr-worker". Returns when the run ends.
void run_asr_worker(AppHandlePtr app, Receiver<AudioChunk> audio_rx,
                    Sender<TranslationRequest> request_tx, uint64_t generation);

}  // namespace velamor
