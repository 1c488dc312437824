// The input level of a capture buffer and its throttled report as the event "mic-volume".
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "core/app_handle.h"

namespace velamor {

// Wall-clock milliseconds since the UNIX epoch of the last "mic-volume" event; 0 before the
// first. Read and written only by emit_mic_volume, with relaxed atomics.
extern std::atomic<uint64_t> LAST_MIC_VOLUME_MS;

// Events go out at most once per this many wall-clock milliseconds.
inline constexpr uint64_t MIC_VOLUME_INTERVAL_MS = 80;

// Root mean square of the samples (all channels, interleaved) in [0, 1]: squares summed in
// 32-bit float in order, divided by the count; 0 for no samples or a mean that is not a number.
// Pure; safe from any thread.
float buffer_level(std::span<const float> samples);

// Wall-clock milliseconds since the UNIX epoch, 0 before the epoch. Safe from any thread.
uint64_t wall_clock_ms();

// Emits "mic-volume" with `level` unless the last event is less than 80 ms old (by the wall
// clock; a clock set back waits until it has passed the stored time by 80 ms). Called on the
// audio thread for every buffer that passes the run check; safe from any thread, though two
// threads racing may both emit. `app` may be null (no event).
void emit_mic_volume(const AppHandlePtr& app, float level);

// The same decision for a given clock reading; returns whether an event was sent. Same
// thread-safety as emit_mic_volume.
bool emit_mic_volume_at(const AppHandlePtr& app, float level, uint64_t now_ms);

}  // namespace velamor
