// The mixer between the capture callbacks and the audio channel in "auto" mode: it merges a
// microphone stream with a system-audio stream and sends chunks of at least 30 ms.
#pragma once

#include <mutex>
#include <span>
#include <vector>

#include "audio/pipeline.h"

namespace velamor {

// Lone-stream thresholds of flush_mixer, in samples at 16 kHz.
inline constexpr size_t MIXER_LONE_MIN = 480;
inline constexpr size_t MIXER_OTHER_MAX = 80;
inline constexpr size_t MIXER_QUEUE_ROOM = 4800;

// One per capture thread, shared by reference count between the thread and its callbacks.
// Every access to the queues happens under `mutex`.
struct AudioMixer {
  explicit AudioMixer(Sender<AudioChunk> audio_sender);

  std::mutex mutex;
  Sender<AudioChunk> sender;
  std::vector<float> mic_queue;     // mono 16 kHz samples of the microphone
  std::vector<float> system_queue;  // system audio; nothing fills it on this platform
};

// Sends what can go out (caller holds mixer.mutex): first the pairwise sum of both queues over
// their common length (clamped to [-1, 1]); then a queue that holds 480 samples or more while
// the other holds fewer than 80 goes out whole. Failed sends are ignored. Afterwards at least one
// queue is empty and both hold fewer than 480 samples.
void flush_mixer(AudioMixer& mixer);

// Locks the mixer, appends the samples to the microphone queue and flushes. Safe from any
// thread.
void mixer_push_mic(AudioMixer& mixer, std::span<const float> samples);

}  // namespace velamor
