#include "audio/asr_worker.h"

#include <chrono>

namespace velamor {

void run_asr_worker(AppHandlePtr, Receiver<AudioChunk> audio_rx, Sender<TranslationRequest>,
                    uint64_t generation) {
  AudioChunk chunk;
  while (run_is_live(generation)) {
    if (audio_rx.recv_for(std::chrono::milliseconds(60), chunk) == RecvStatus::Closed) break;
  }
}

}  // namespace velamor
