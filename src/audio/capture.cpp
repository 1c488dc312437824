#include "audio/capture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio/conversion.h"
#include "audio/level_meter.h"
#include "audio/listening_status.h"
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

// What one attempt to open the microphone writes. The first attempt of a run writes its lines
// as they come; a later one holds them until its outcome is known, and one that fails writes a
// single line of its own instead, so that a long wait for a device stays quiet.
class AttemptLines {
 public:
  explicit AttemptLines(bool hold) : hold_(hold) {}
  AttemptLines(const AttemptLines&) = delete;
  AttemptLines& operator=(const AttemptLines&) = delete;

  // A line for the log (log_line), or for standard output only.
  void log(std::string line) { add(std::move(line), true); }
  void print(std::string line) { add(std::move(line), false); }
  // Writes what was held.
  void write_held() {
    for (auto& [line, logged] : held_) {
      if (logged) {
        log_line(line);
      } else {
        print_line(stdout, line);
      }
    }
    held_.clear();
  }
  // The last line for the log without its tag: what the attempt ended on.
  const std::string& last() const { return last_; }

 private:
  void add(std::string line, bool logged) {
    constexpr std::string_view TAG = "[audio] ";
    if (logged) last_ = line.starts_with(TAG) ? line.substr(TAG.size()) : line;
    if (hold_) {
      held_.emplace_back(std::move(line), logged);
    } else if (logged) {
      log_line(line);
    } else {
      print_line(stdout, line);
    }
  }

  bool hold_;
  std::vector<std::pair<std::string, bool>> held_;
  std::string last_;
};

StreamPtr open_microphone(InputDevice& device, const CaptureContext& base, AttemptLines& lines) {
  auto name_result = device.name();
  const std::string name = name_result.ok() ? name_result.value() : std::string("Microphone");
  lines.print(fmt::format("[audio] Initializing microphone input device: {}", name));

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
    lines.log(
        fmt::format("[audio] Native 16k mic unsupported ({}), using resampler", native.error()));
    auto config = device.default_input_config();
    if (config.ok()) {
      const InputConfig c = config.value();
      lines.log(fmt::format("[audio] Fallback input config: {}Hz, {}ch, {}", c.sample_rate,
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
      lines.log(fmt::format("[audio] Failed to build microphone stream ({})", name));
      return nullptr;
    }
  }

  if (auto played = stream->play(); !played.ok()) {
    lines.log(fmt::format("[audio] Failed to start microphone stream ({})", name));
    return nullptr;
  }
  if (base.health) base.health->started_ns.store(steady_now_ns());
  lines.log(fmt::format("[audio] Microphone stream active ({})", name));
  return stream;
}

int64_t whole_seconds(std::chrono::milliseconds pause) {
  return std::chrono::duration_cast<std::chrono::seconds>(pause + std::chrono::milliseconds(500))
      .count();
}

// The microphone of one capture thread: its stream, and the reopening of one that is missing at
// the start of the run or lost later. The page hears of both, and of the stream that comes back.
class Microphone {
 public:
  Microphone(AudioHost& host, CaptureContext base, const CaptureTimings& timings)
      : host_(host), base_(std::move(base)), timings_(timings) {}

  // The run's first attempt. A microphone that is missing or fails is waited for as a lost one
  // is; one that opens after an earlier run had none is told as back.
  void start() {
    AttemptLines lines(false);
    if (open(lines)) {
      const std::string told = microphone_condition().status;
      if (told == "missing" || told == "lost") {
        tell_microphone_status(base_.app, "restored", MICROPHONE_RESTORED_MESSAGE);
      } else if (told == "unavailable") {
        tell_microphone_status(base_.app, "restored", "");  // a change of source, not a repair
      }
      return;
    }
    log_line("[audio] No microphone at the start of the run; waiting for one");
    tell_microphone_status(base_.app, "missing", MICROPHONE_MISSING_MESSAGE);
    wait_after_failure(timings_.first_retry);
  }

  // One look at the stream: a lost one is released and the page told; while there is none, the
  // device is opened again once its pause is over.
  void watch() {
    const auto now = std::chrono::steady_clock::now();
    if (stream_) {
      const std::optional<std::string> lost = lost_because();
      if (!lost) return;
      stream_.reset();
      log_line(fmt::format("[audio] Microphone stream lost ({}); reconnecting", *lost));
      tell_microphone_status(base_.app, "lost", MICROPHONE_LOST_MESSAGE);
      wait_after_failure(timings_.first_retry);
      return;
    }
    if (!waiting_ || now < next_attempt_) return;
    AttemptLines lines(true);
    if (open(lines)) {
      waiting_ = false;
      lines.write_held();
      log_line("[audio] Microphone reconnected");
      tell_microphone_status(base_.app, "restored", MICROPHONE_RESTORED_MESSAGE);
      return;
    }
    const auto pause = std::min(retry_delay_ * 2, timings_.max_retry);
    log_line(fmt::format("[audio] Still no microphone ({}); next attempt in {} s", lines.last(),
                         whole_seconds(pause)));
    wait_after_failure(pause);
  }

  void release() { stream_.reset(); }

 private:
  // Opens the default input device's stream; false when there is none or it cannot be opened.
  bool open(AttemptLines& lines) {
    auto device = host_.default_input_device();
    if (!device) {
      lines.log("[audio] No default input device found");
      return false;
    }
    base_.health = std::make_shared<StreamHealth>();
    stream_ = open_microphone(*device, base_, lines);
    return stream_ != nullptr;
  }

  // The next attempt after `pause`, on a device list read afresh: the library forgets what it
  // knew, so that a sound server or a device that has appeared since is seen.
  void wait_after_failure(std::chrono::milliseconds pause) {
    host_.forget_devices();
    retry_delay_ = pause;
    next_attempt_ = std::chrono::steady_clock::now() + pause;
    waiting_ = true;
  }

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
  bool waiting_ = false;  // no stream: the next attempt is due at next_attempt_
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
  if (with_microphone) {
    microphone.start();
  } else {
    // Nothing is heard: the page says so rather than that it listens.
    tell_microphone_status(app, "unavailable", SOUND_SOURCE_UNAVAILABLE_MESSAGE);
  }
  if (source == "system") {
    log_line("[audio] macOS does not support native loopback capture without virtual audio device");
  }

  while (run_is_live(generation)) {
    std::this_thread::sleep_for(timings.poll);
    if (with_microphone && run_is_live(generation)) microphone.watch();
  }

  print_line(stdout, "[audio] Audio capture streams stopped");
  microphone.release();
  mixer.reset();
}

void run_audio_capture(AppHandlePtr app, Sender<AudioChunk> audio_tx, uint64_t generation) {
  std::unique_ptr<AudioHost> host = alsa_host();
  run_audio_capture_with(*host, std::move(app), std::move(audio_tx), generation);
}

}  // namespace velamor
