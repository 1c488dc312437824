#include "audio/capture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "audio/conversion.h"
#include "audio/level_meter.h"
#include "core/log.h"
#include "core/page_events.h"
#include "core/settings.h"

namespace velamor {
namespace {

// This platform captures no system sound beside the microphone: nothing fills the mixer's
// system queue.
constexpr bool SYSTEM_AUDIO_CAPTURED = false;

void deliver(const CaptureContext& ctx, std::vector<float> samples) {
  if (ctx.via_mixer) {
    if (ctx.mixer) mixer_push_mic(*ctx.mixer, samples);
  } else {
    (void)ctx.sender.send(std::move(samples));
  }
}

using StreamPtr = std::unique_ptr<InputStream>;

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void mark_buffer(const CaptureContext& ctx) {
  if (ctx.health) ctx.health->last_buffer_ns.store(steady_now_ns(), std::memory_order_relaxed);
}

StreamPtr open_microphone(InputDevice& device, const CaptureContext& base) {
  auto name_result = device.name();
  const std::string name = name_result.ok() ? name_result.value() : std::string("Microphone");
  print_line(stdout, fmt::format("[audio] Initializing microphone input device: {}", name));

  // A reported error also tells the capture thread that the stream is lost.
  const StreamErrorCallback on_error = [health = base.health](const std::string& message) {
    on_stream_error(message);
    if (health) health->failed.store(true);
  };
  StreamPtr stream;
  auto native = device.build_input_stream_f32(
      1, ASR_SAMPLE_RATE,
      [ctx = base](std::span<const float> buffer) { on_input_native(ctx, buffer); }, on_error);
  if (native.ok()) {
    stream = std::move(native).value();
  } else {
    log_line(
        fmt::format("[audio] Native 16k mic unsupported ({}), using resampler", native.error()));
    auto config = device.default_input_config();
    if (config.ok()) {
      const InputConfig c = config.value();
      log_line(fmt::format("[audio] Fallback input config: {}Hz, {}ch, {}", c.sample_rate,
                           c.channels, sample_format_name(c.format)));
      CaptureContext ctx = base;
      ctx.sample_rate = c.sample_rate;
      ctx.channels = c.channels;
      Result<StreamPtr> built = Err{"unsupported sample format"};
      if (c.format == SampleFormat::I16) {
        built = device.build_input_stream_i16(
            c.channels, c.sample_rate,
            [ctx](std::span<const int16_t> buffer) { on_input_i16(ctx, buffer); }, on_error);
      } else if (c.format == SampleFormat::F32) {
        built = device.build_input_stream_f32(
            c.channels, c.sample_rate,
            [ctx](std::span<const float> buffer) { on_input_f32(ctx, buffer); }, on_error);
      }
      if (built.ok()) stream = std::move(built).value();
    }
    if (!stream) {
      log_line(fmt::format("[audio] Failed to build microphone stream ({})", name));
      return nullptr;
    }
  }

  if (auto played = stream->play(); !played.ok()) {
    log_line(fmt::format("[audio] Failed to start microphone stream ({})", name));
    return nullptr;
  }
  if (base.health) base.health->started_ns.store(steady_now_ns());
  log_line(fmt::format("[audio] Microphone stream active ({})", name));
  return stream;
}

void tell_microphone_status(const AppHandlePtr& app, const char* status, const char* message) {
  if (!app) return;
  try {
    app->emit(MICROPHONE_STATUS_EVENT, microphone_status_payload(status, message));
  } catch (const std::exception& e) {
    print_line(stderr, std::string("[audio] Failed to emit microphone status event: ") + e.what());
  }
}

// The microphone of one capture thread: its stream, and the reopening of a stream that is lost.
class Microphone {
 public:
  Microphone(AudioHost& host, CaptureContext base, const CaptureTimings& timings)
      : host_(host), base_(std::move(base)), timings_(timings) {}

  // Opens the default input device's stream; false when there is none or it cannot be opened.
  bool open() {
    auto device = host_.default_input_device();
    if (!device) {
      log_line("[audio] No default input device found");
      return false;
    }
    base_.health = std::make_shared<StreamHealth>();
    stream_ = open_microphone(*device, base_);
    return stream_ != nullptr;
  }

  // One look at the stream: a lost one is released and the page told; while lost, the device
  // is opened again once its pause is over.
  void watch() {
    const auto now = std::chrono::steady_clock::now();
    if (stream_) {
      const std::optional<std::string> lost = lost_because();
      if (!lost) return;
      stream_.reset();
      host_.forget_devices();
      retry_delay_ = timings_.first_retry;
      next_attempt_ = now + retry_delay_;
      reconnecting_ = true;
      log_line(fmt::format("[audio] Microphone stream lost ({}); reconnecting", *lost));
      tell_microphone_status(base_.app, "lost", MICROPHONE_LOST_MESSAGE);
      return;
    }
    if (!reconnecting_ || now < next_attempt_) return;
    if (open()) {
      reconnecting_ = false;
      log_line("[audio] Microphone reconnected");
      tell_microphone_status(base_.app, "restored", MICROPHONE_RESTORED_MESSAGE);
      return;
    }
    host_.forget_devices();
    retry_delay_ = std::min(retry_delay_ * 2, timings_.max_retry);
    next_attempt_ = std::chrono::steady_clock::now() + retry_delay_;
  }

  void release() { stream_.reset(); }

 private:
  std::optional<std::string> lost_because() const {
    if (base_.health->failed.load()) return "the audio library reported an error";
    if (!stream_->is_active()) return "the stream stopped";
    const int64_t last = base_.health->last_buffer_ns.load();
    const auto silent = std::chrono::nanoseconds(
        steady_now_ns() - (last != 0 ? last : base_.health->started_ns.load()));
    if (silent >= (last != 0 ? timings_.stall : timings_.first_buffer)) {
      return fmt::format("no audio for {} ms",
                         std::chrono::duration_cast<std::chrono::milliseconds>(silent).count());
    }
    return std::nullopt;
  }

  AudioHost& host_;
  CaptureContext base_;
  const CaptureTimings& timings_;
  StreamPtr stream_;
  bool reconnecting_ = false;
  std::chrono::milliseconds retry_delay_{0};
  std::chrono::steady_clock::time_point next_attempt_;
};

}  // namespace

void on_input_native(const CaptureContext& ctx, std::span<const float> buffer) {
  if (!run_is_live(ctx.generation)) return;
  mark_buffer(ctx);
  emit_mic_volume(ctx.app, buffer_level(buffer));
  deliver(ctx, std::vector<float>(buffer.begin(), buffer.end()));
}

void on_input_f32(const CaptureContext& ctx, std::span<const float> buffer) {
  if (!run_is_live(ctx.generation)) return;
  mark_buffer(ctx);
  emit_mic_volume(ctx.app, buffer_level(buffer));
  deliver(ctx, to_mono_16k(buffer, ctx.sample_rate, ctx.channels));
}

void on_input_i16(const CaptureContext& ctx, std::span<const int16_t> buffer) {
  if (!run_is_live(ctx.generation)) return;
  mark_buffer(ctx);
  const std::vector<float> scaled = i16_to_f32(buffer);
  emit_mic_volume(ctx.app, buffer_level(scaled));
  deliver(ctx, to_mono_16k(scaled, ctx.sample_rate, ctx.channels));
}

void on_stream_error(const std::string& message) {
  log_error_line(fmt::format("[audio] Stream callback error: {}", message));
}

void run_audio_capture_with(AudioHost& host, AppHandlePtr app, Sender<AudioChunk> audio_tx,
                            uint64_t generation, const CaptureTimings& timings) {
  const std::string source = current_audio_source();
  log_line(fmt::format("[audio] Starting capture, source={}", source));
  auto mixer = std::make_shared<AudioMixer>(audio_tx);

  const bool with_microphone = source == "auto" || source == "mic";
  // The mixer holds the microphone's samples back until 30 ms have gathered, to mix them with
  // the system's sound. With none to mix in, that would only end every utterance later: "auto"
  // then sends each buffer as it comes, as "mic" does.
  const bool via_mixer = source == "auto" && SYSTEM_AUDIO_CAPTURED;
  Microphone microphone(host, CaptureContext{app, audio_tx, mixer, generation, via_mixer, 0, 0},
                        timings);
  // A microphone that is missing at the start leaves the thread idle; only a stream that was
  // running and got lost is opened again.
  const bool opened = with_microphone && microphone.open();
  if (source == "system") {
    log_line("[audio] macOS does not support native loopback capture without virtual audio device");
  }

  while (run_is_live(generation)) {
    std::this_thread::sleep_for(timings.poll);
    if (opened && run_is_live(generation)) microphone.watch();
  }

  print_line(stdout, "[audio] Audio capture streams stopped");
  microphone.release();
  mixer.reset();
}

void run_audio_capture(AppHandlePtr app, Sender<AudioChunk> audio_tx, uint64_t generation) {
  std::unique_ptr<AudioHost> host = portaudio_host();
  run_audio_capture_with(*host, std::move(app), std::move(audio_tx), generation);
}

}  // namespace velamor
