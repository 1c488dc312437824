/*
 * Implements one step of the segmenter per chunk. Each chunk is measured, appended and counted as
 * voiced or silent, then tested in turn for a silence cut, a length cut and the idle trim. A cut
 * hands the whole buffer over and resets every counter before the result is judged, so a discarded
 * cut still starts the next utterance from empty. buffer_peak serves both the per-chunk voicing
 * test and the quiet test of a whole cut.
 */
#include "audio/segmenter.h"

#include <cmath>

#include "audio/level_meter.h"

namespace velamor {

float buffer_peak(std::span<const float> samples) {
  float peak = 0.0f;
  for (float s : samples) {
    const float a = std::fabs(s);
    if (a > peak) peak = a;  // false for NaN
  }
  return peak;
}

SpeechSegmenter::SpeechSegmenter() { buffer.reserve(SEGMENTER_INITIAL_ROOM); }

std::optional<std::vector<float>> SpeechSegmenter::push_samples(std::span<const float> chunk) {
  // An empty chunk changes nothing, not even the counters.
  if (chunk.empty()) return std::nullopt;

  const float level = buffer_level(chunk);
  const float peak = buffer_peak(chunk);
  const uint64_t n = chunk.size();
  buffer.insert(buffer.end(), chunk.begin(), chunk.end());
  samples_since_preview += n;

  if (level >= rms_threshold || peak >= peak_threshold) {
    in_speech = true;
    voiced_samples += n;
    silence_samples = 0;
  } else {
    silence_samples += n;
  }

  // The silence rule first: a chunk that completes it is never a length cut.
  const bool silence_cut =
      in_speech && voiced_samples >= min_voiced && silence_samples >= min_silence;
  // Example: with max_len 35200, a buffer that reaches 35200 samples while the silence rule fails
  // is cut by length.
  const bool length_cut = !silence_cut && buffer.size() >= max_len;
  if (!silence_cut && !length_cut) {
    if (!in_speech && buffer.size() > SEGMENTER_IDLE_MAX) {
      // Example: an idle buffer of 8100 samples loses its first 5700 and keeps the last 2400,
      // which were all silent, so silence_samples becomes 2400.
      buffer.erase(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(SEGMENTER_IDLE_KEEP));
      silence_samples = SEGMENTER_IDLE_KEEP;
    }
    return std::nullopt;
  }
  // Computed before the counters are reset below.
  const bool short_of_voice = length_cut && voiced_samples < min_voiced;

  std::vector<float> utterance = std::move(buffer);
  // Gives the moved-from member a defined empty state; the new buffer has none of the reserved
  // room.
  buffer = std::vector<float>();
  in_speech = false;
  samples_since_preview = 0;
  voiced_samples = 0;
  silence_samples = 0;

  const bool quiet = buffer_level(utterance) < SEGMENTER_QUIET_LEVEL &&
                     buffer_peak(utterance) < SEGMENTER_QUIET_PEAK;
  if (quiet || short_of_voice) {
    dropped = true;
    return std::nullopt;
  }
  return utterance;
}

}  // namespace velamor
