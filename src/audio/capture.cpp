#include "audio/capture.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "audio/conversion.h"
#include "audio/level_meter.h"
#include "core/log.h"
#include "core/settings.h"

namespace velamor {
namespace {

void deliver(const CaptureContext& ctx, std::vector<float> samples) {
  if (ctx.via_mixer) {
    if (ctx.mixer) mixer_push_mic(*ctx.mixer, samples);
  } else {
    (void)ctx.sender.send(std::move(samples));
  }
}

// Diagnostic lines that stay off the log file.
void print_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

using StreamPtr = std::unique_ptr<InputStream>;

StreamPtr open_microphone(InputDevice& device, const CaptureContext& base) {
  auto name_result = device.name();
  const std::string name = name_result.ok() ? name_result.value() : std::string("Microphone");
  print_line(fmt::format("[audio] Initializing microphone input device: {}", name));

  StreamPtr stream;
  auto native = device.build_input_stream_f32(
      1, ASR_SAMPLE_RATE,
      [ctx = base](std::span<const float> buffer) { on_input_native(ctx, buffer); },
      on_stream_error);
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
            [ctx](std::span<const int16_t> buffer) { on_input_i16(ctx, buffer); }, on_stream_error);
      } else if (c.format == SampleFormat::F32) {
        built = device.build_input_stream_f32(
            c.channels, c.sample_rate,
            [ctx](std::span<const float> buffer) { on_input_f32(ctx, buffer); }, on_stream_error);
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
  log_line(fmt::format("[audio] Microphone stream active ({})", name));
  return stream;
}

}  // namespace

void on_input_native(const CaptureContext& ctx, std::span<const float> buffer) {
  if (!run_is_live(ctx.generation)) return;
  emit_mic_volume(ctx.app, buffer_level(buffer));
  deliver(ctx, std::vector<float>(buffer.begin(), buffer.end()));
}

void on_input_f32(const CaptureContext& ctx, std::span<const float> buffer) {
  if (!run_is_live(ctx.generation)) return;
  emit_mic_volume(ctx.app, buffer_level(buffer));
  deliver(ctx, to_mono_16k(buffer, ctx.sample_rate, ctx.channels));
}

void on_input_i16(const CaptureContext& ctx, std::span<const int16_t> buffer) {
  if (!run_is_live(ctx.generation)) return;
  const std::vector<float> scaled = i16_to_f32(buffer);
  emit_mic_volume(ctx.app, buffer_level(scaled));
  deliver(ctx, to_mono_16k(scaled, ctx.sample_rate, ctx.channels));
}

void on_stream_error(const std::string& message) {
  const std::string line = fmt::format("[audio] Stream callback error: {}", message);
  log_line(line);
  std::fprintf(stderr, "%s\n", line.c_str());
}

void run_audio_capture_with(AudioHost& host, AppHandlePtr app, Sender<AudioChunk> audio_tx,
                            uint64_t generation) {
  const std::string source = current_audio_source();
  log_line(fmt::format("[audio] Starting capture, source={}", source));
  auto mixer = std::make_shared<AudioMixer>(audio_tx);

  StreamPtr stream;
  if (source == "auto" || source == "mic") {
    if (auto device = host.default_input_device()) {
      CaptureContext ctx{app, audio_tx, mixer, generation, source == "auto", 0, 0};
      stream = open_microphone(*device, ctx);
    } else {
      log_line("[audio] No default input device found");
    }
  } else if (source == "system") {
    log_line("[audio] macOS does not support native loopback capture without virtual audio device");
  }

  while (run_is_live(generation)) std::this_thread::sleep_for(std::chrono::milliseconds(200));

  print_line("[audio] Audio capture streams stopped");
  stream.reset();
  mixer.reset();
}

void run_audio_capture(AppHandlePtr app, Sender<AudioChunk> audio_tx, uint64_t generation) {
  std::unique_ptr<AudioHost> host = portaudio_host();
  run_audio_capture_with(*host, std::move(app), std::move(audio_tx), generation);
}

}  // namespace velamor
