/*
 * Measures a buffer's loudness as clamped RMS and rate-limits "mic-volume" events through one
 * process-wide timestamp of the last send.
 */
#include "audio/level_meter.h"

#include <chrono>
#include <cmath>

#include "core/page_events.h"

namespace velamor {

std::atomic<uint64_t> LAST_MIC_VOLUME_MS{0};

float buffer_level(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  const float mean = sum / static_cast<float>(samples.size());
  // A NaN sample makes the mean NaN, which is reported as silence; an infinite one ends up at 1
  // through the clamp below.
  if (std::isnan(mean) || mean < 0.0f) return 0.0f;
  const float level = std::sqrt(mean);
  return level > 1.0f ? 1.0f : level;
}

uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

bool emit_mic_volume_at(const AppHandlePtr& app, float level, uint64_t now_ms) {
  const uint64_t last = LAST_MIC_VOLUME_MS.load(std::memory_order_relaxed);
  // A clock behind the stored time gives elapsed 0; with last 1000, a now of 1079 is skipped and
  // 1080 sends.
  const uint64_t elapsed = now_ms > last ? now_ms - last : 0;
  if (elapsed < MIC_VOLUME_INTERVAL_MS) return false;
  // The timestamp is stored even with a null handle, so that call still uses up the interval.
  LAST_MIC_VOLUME_MS.store(now_ms, std::memory_order_relaxed);
  if (app) app->emit(MIC_VOLUME_EVENT, mic_volume_payload(level));
  return true;
}

void emit_mic_volume(const AppHandlePtr& app, float level) {
  (void)emit_mic_volume_at(app, level, wall_clock_ms());
}

}  // namespace velamor
