/*
 * Turns interleaved device buffers into mono 16 kHz floats: each frame's channels are averaged and
 * clamped, then any other rate is resampled by linear interpolation between neighbouring samples.
 * to_mono_16k takes floats only, so 16-bit input goes through i16_to_f32 first.
 */
#include "audio/conversion.h"

#include <algorithm>
#include <cmath>

namespace velamor {
namespace {

// NaN fails both comparisons and passes through unchanged.
float clamp_unit(float v) { return v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v); }

}  // namespace

std::vector<float> to_mono_16k(std::span<const float> samples, uint32_t rate, uint16_t channels) {
  if (samples.empty() || rate == 0) return {};

  std::vector<float> mono;
  if (channels <= 1) {
    mono.reserve(samples.size());
    for (float s : samples) mono.push_back(clamp_unit(s));
  } else {
    const size_t frames = samples.size() / channels;
    mono.reserve(frames);
    for (size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (size_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
      mono.push_back(clamp_unit(sum / static_cast<float>(channels)));
    }
  }
  if (rate == ASR_SAMPLE_RATE || mono.empty()) return mono;

  const double ratio = static_cast<double>(rate) / 16000.0;
  const size_t length = mono.size();
  // At 48000 Hz the ratio is 3, so 480 mono samples give 160; at 44100 Hz, 441 samples give 441 /
  // 2.75625 = 160.
  const auto out_len = static_cast<size_t>(std::round(static_cast<double>(length) / ratio));
  std::vector<float> out;
  out.reserve(out_len);
  for (size_t i = 0; i < out_len; ++i) {
    const double pos = ratio * static_cast<double>(i);
    const size_t i0 = std::min(static_cast<size_t>(std::floor(pos)), length - 1);
    // When pos lands on the last sample or past it, i1 is held at length - 1 and no read leaves
    // the buffer. Example: one sample at 8000 Hz gives two outputs, and the second (pos 0.5)
    // blends that sample with itself.
    const size_t i1 = std::min(i0 + 1, length - 1);
    const auto frac = static_cast<float>(pos - static_cast<double>(i0));
    out.push_back(clamp_unit((1.0f - frac) * mono[i0] + mono[i1] * frac));
  }
  return out;
}

std::vector<float> i16_to_f32(std::span<const int16_t> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (int16_t s : samples) out.push_back(static_cast<float>(s) / 32767.0f);
  return out;
}

}  // namespace velamor
