/*
 * Buffers microphone and system samples in two queues. On each push it sends their summed overlap,
 * then any lone queue long enough to go out by itself, all through the one sender.
 */
#include "audio/mixer.h"

#include <algorithm>

namespace velamor {

AudioMixer::AudioMixer(Sender<AudioChunk> audio_sender) : sender(std::move(audio_sender)) {
  mic_queue.reserve(MIXER_QUEUE_ROOM);
  system_queue.reserve(MIXER_QUEUE_ROOM);
}

void flush_mixer(AudioMixer& mixer) {
  auto& mic = mixer.mic_queue;
  auto& sys = mixer.system_queue;

  const size_t n = std::min(mic.size(), sys.size());
  if (n > 0) {
    AudioChunk mixed(n);
    for (size_t i = 0; i < n; ++i) mixed[i] = std::clamp(mic[i] + sys[i], -1.0f, 1.0f);
    // Erasing from the front shifts the leftover samples down, and the vectors keep their
    // capacity.
    mic.erase(mic.begin(), mic.begin() + static_cast<std::ptrdiff_t>(n));
    sys.erase(sys.begin(), sys.begin() + static_cast<std::ptrdiff_t>(n));
    (void)mixer.sender.send(std::move(mixed));
  }

  auto send_all = [&](std::vector<float>& queue) {
    AudioChunk chunk(queue.begin(), queue.end());
    queue.clear();  // keeps the reserved room
    (void)mixer.sender.send(std::move(chunk));
  };
  // After the pairwise step one queue is empty, so a queue goes out whole once it holds 480
  // samples. For example, mic 500 with system 0 sends all 500, while mic 300 waits for more.
  if (sys.size() < MIXER_OTHER_MAX && mic.size() >= MIXER_LONE_MIN) {
    send_all(mic);
  } else if (mic.size() < MIXER_OTHER_MAX && sys.size() >= MIXER_LONE_MIN) {
    send_all(sys);
  }
}

void mixer_push_mic(AudioMixer& mixer, std::span<const float> samples) {
  std::lock_guard lock(mixer.mutex);
  mixer.mic_queue.insert(mixer.mic_queue.end(), samples.begin(), samples.end());
  flush_mixer(mixer);
}

}  // namespace velamor
