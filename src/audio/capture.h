// The capture thread: opens the default input device and sends 16 kHz mono chunks to the
// recognition worker, directly ("mic") or through the mixer ("auto").
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "audio/audio_input.h"
#include "audio/mixer.h"
#include "audio/pipeline.h"

namespace velamor {

// Body of the thread "audio-recording-thread": one per run, on its own thread. Returns when the
// run ends (checked every 200 ms), after releasing its stream.
void run_audio_capture(AppHandlePtr app, Sender<AudioChunk> audio_tx, uint64_t generation);

// The same on a host of the caller's.
void run_audio_capture_with(AudioHost& host, AppHandlePtr app, Sender<AudioChunk> audio_tx,
                            uint64_t generation);

// What each data callback of a stream keeps.
struct CaptureContext {
  AppHandlePtr app;
  Sender<AudioChunk> sender;
  std::shared_ptr<AudioMixer> mixer;
  uint64_t generation = 0;
  bool via_mixer = false;    // "auto": deliver through the mixer; "mic": send directly
  uint32_t sample_rate = 0;  // the device's, for the fallback callbacks
  uint16_t channels = 0;
};

// The data callbacks, called on the audio library's thread (one stream's callbacks never run
// concurrently; a restart may overlap two streams, whose contexts are separate). Each does nothing
// once the run of its generation is over; otherwise it offers the buffer's level to emit_mic_volume
// and delivers the samples: native buffers as they are, fallback buffers through to_mono_16k
// (16-bit samples scaled by 1/32767 first).
void on_input_native(const CaptureContext& ctx, std::span<const float> buffer);
void on_input_f32(const CaptureContext& ctx, std::span<const float> buffer);
void on_input_i16(const CaptureContext& ctx, std::span<const int16_t> buffer);

// The stream's error callback: logs the library's text and writes it to standard error. Safe
// from any thread.
void on_stream_error(const std::string& message);

}  // namespace velamor
