// Conversion of device buffers to the recogniser's input: mono 32-bit float at 16 kHz.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velamor {

inline constexpr uint32_t ASR_SAMPLE_RATE = 16000;

// Interleaved samples at `rate` Hz with `channels` channels → mono at 16 kHz. Frames are averaged
// (an incomplete last frame is dropped), values clamped to [-1, 1] (NaN stays NaN), then
// resampled by linear interpolation without a filter and without state between buffers; the
// output length is the input frame count divided by rate/16000, rounded half away from zero.
// A rate of 0 gives no samples. Pure; safe from any thread.
std::vector<float> to_mono_16k(std::span<const float> samples, uint32_t rate, uint16_t channels);

// 16-bit signed samples as floats: each divided by 32767 (so -32768 gives about -1.00003).
// Pure; safe from any thread.
std::vector<float> i16_to_f32(std::span<const int16_t> samples);

}  // namespace velamor
