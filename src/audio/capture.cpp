#include "audio/capture.h"

#include <chrono>
#include <thread>

namespace velamor {

void run_audio_capture(AppHandlePtr, Sender<AudioChunk>, uint64_t generation) {
  while (run_is_live(generation)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace velamor
