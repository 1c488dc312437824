// The speech segmenter: an energy-based state machine that cuts 16 kHz mono audio into
// utterances. Owned by the recognition worker's thread; not shared, not locked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velamor {

// Largest absolute sample, starting from 0 (a NaN never becomes the peak). Pure.
float buffer_peak(std::span<const float> samples);

struct SpeechSegmenter {
  SpeechSegmenter();

  // Appends one chunk (any length) and returns the utterance it completed, if any: the whole
  // buffer (lead-in, speech and, for a cut on silence, the trailing silence), handed over
  // without copying. A chunk is voiced when its level reaches rms_threshold or its peak reaches
  // peak_threshold. Rules, in this order: a cut once enough silence follows enough speech; a
  // cut once the buffer reaches max_len; otherwise, while idle, a trim of the lead-in to its
  // last 2400 samples once the buffer exceeds 8000. A cut that is quiet as a whole (level below
  // 0.003 and peak below 0.018), or a length cut with too few voiced samples, is discarded and
  // sets `dropped`.
  std::optional<std::vector<float>> push_samples(std::span<const float> chunk);

  std::vector<float> buffer;           // the utterance in progress, lead-in included
  uint64_t voiced_samples = 0;         // samples of voiced chunks since the last cut
  uint64_t silence_samples = 0;        // samples of silent chunks since the last voiced chunk
  uint64_t min_voiced = 3200;          // 0.2 s: voiced samples an utterance needs
  uint64_t min_silence = 6400;         // 0.4 s: silence that ends an utterance
  uint64_t max_len = 35200;            // 2.2 s: buffer length that forces a cut
  uint64_t samples_since_preview = 0;  // appended since the last cut or preview reset
  float rms_threshold = 0.004f;
  float peak_threshold = 0.02f;
  bool in_speech = false;  // a voiced chunk arrived since the last cut
  bool dropped = false;    // a cut was discarded; read and cleared by the worker
};

// Lead-in trimming while idle, and the quiet test of a whole cut.
inline constexpr size_t SEGMENTER_IDLE_MAX = 8000;
inline constexpr size_t SEGMENTER_IDLE_KEEP = 2400;
inline constexpr size_t SEGMENTER_INITIAL_ROOM = 48000;
inline constexpr float SEGMENTER_QUIET_LEVEL = 0.003f;
inline constexpr float SEGMENTER_QUIET_PEAK = 0.018f;

}  // namespace velamor
