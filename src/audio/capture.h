// The capture thread: opens the default input device and sends 16 kHz mono chunks to the
// recognition worker, one per device buffer, as they come ("mic", and "auto" while no system
// sound is captured to mix in, which this platform cannot), or through the mixer ("auto" with
// system sound).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/audio_input.h"
#include "audio/mixer.h"
#include "audio/pipeline.h"

namespace velamor {

// How the capture thread watches its microphone.
struct CaptureTimings {
  std::chrono::milliseconds poll{200};  // between two looks at the run and the stream
  // No buffer for this long after the last one, or after the start before the first one (a
  // sound server may take its time to start a stream): the stream is lost.
  std::chrono::milliseconds stall{2000};
  std::chrono::milliseconds first_buffer{10000};
  // Pauses before reopening a lost stream: the first, doubled after each failed attempt, up to
  // the last.
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds max_retry{10000};
};

// Body of the thread "audio-recording-thread": one per run, on its own thread. Returns when the
// run ends (checked every 200 ms), after releasing its stream. A microphone that cannot be opened
// at the start of the run is missing (the page is told: "microphone-status" "missing"); a stream
// that the library reports broken, that stops, or that delivers nothing for 2 s (10 s before its
// first buffer) is lost ("lost"). Either way the microphone is opened again after 1, 2, 4 … at
// most 10 s for as long as the run lasts, each time on the audio library started afresh, with
// one log line per failed attempt; once a stream is open, the page is told ("restored"), also by
// a run whose first attempt succeeds after an earlier run had none.
void run_audio_capture(AppHandlePtr app, Sender<AudioChunk> audio_tx, uint64_t generation);

// The same on a host of the caller's.
void run_audio_capture_with(AudioHost& host, AppHandlePtr app, Sender<AudioChunk> audio_tx,
                            uint64_t generation, const CaptureTimings& timings = {});

// What a stream's callbacks tell the capture thread of it.
struct StreamHealth {
  std::atomic<int64_t> started_ns{0};      // steady clock, when the stream started
  std::atomic<int64_t> last_buffer_ns{0};  // steady clock, of the latest buffer; 0 before any
  std::atomic<bool> failed{false};         // the library reported an error
};

// What each data callback of a stream keeps.
struct CaptureContext {
  AppHandlePtr app;
  Sender<AudioChunk> sender;
  std::shared_ptr<AudioMixer> mixer;
  uint64_t generation = 0;
  bool via_mixer = false;    // deliver through the mixer ("auto" with system sound), else send
  uint32_t sample_rate = 0;  // the device's, for the fallback callbacks
  uint16_t channels = 0;
  std::shared_ptr<StreamHealth> health;  // may be null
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
