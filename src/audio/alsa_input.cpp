#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_input.h"
#include "audio/backend_messages.h"

namespace velamor {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::Other:
      return "unknown";
  }
  return "unknown";
}

namespace {

// The system's default capture device: ALSA's "default", which reaches PulseAudio or PipeWire
// when a sound server answers (its hook takes the default over) and the sound card otherwise.
constexpr const char* DEFAULT_DEVICE = "default";
// Buffers of some 10 ms reach the callbacks; the device holds 200 ms of them, so that a reader
// that is late for a while loses nothing.
constexpr unsigned int PERIOD_US = 10'000;
constexpr unsigned int BUFFER_US = 200'000;
// How long the reading thread waits for a buffer before it looks whether it is to stop.
constexpr int WAIT_MS = 100;

// ALSA's global configuration (which device "default" is) is read on the first open and kept.
// It is only let go while no device of ours is open; opening and closing happen under this lock.
struct Library {
  std::mutex mutex;
  int open_devices = 0;
  bool forget_when_closed = false;
};

Library& library() {
  static Library lib;
  return lib;
}

struct PcmClose {
  void operator()(snd_pcm_t* pcm) const {
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    snd_pcm_close(pcm);
    if (--lib.open_devices == 0 && lib.forget_when_closed) {
      lib.forget_when_closed = false;
      snd_config_update_free_global();
    }
  }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmClose>;

std::string error_text(long err) { return snd_strerror(static_cast<int>(err)); }

// Opens the device for capture; reads and waits never block for good.
Result<Pcm> open_device(const std::string& name) {
  silence_audio_backend_messages();
  Library& lib = library();
  std::lock_guard lock(lib.mutex);
  snd_pcm_t* pcm = nullptr;
  const int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) return Err{error_text(err)};
  ++lib.open_devices;
  return Pcm(pcm);
}

// A capture stream on its own reading thread, which calls the data callback for every buffer
// and the error callback once when the device fails for good (a sound server gone, a device
// unplugged); an overrun or a suspend is recovered without a word.
class AlsaInputStream final : public InputStream {
 public:
  AlsaInputStream(Pcm pcm, SampleFormat format, uint16_t channels, snd_pcm_uframes_t period,
                  F32Callback on_f32, I16Callback on_i16, StreamErrorCallback on_error)
      : pcm_(std::move(pcm)),
        format_(format),
        channels_(channels),
        period_(period),
        on_f32_(std::move(on_f32)),
        on_i16_(std::move(on_i16)),
        on_error_(std::move(on_error)) {}
  ~AlsaInputStream() override {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
  }
  AlsaInputStream(const AlsaInputStream&) = delete;
  AlsaInputStream& operator=(const AlsaInputStream&) = delete;

  Result<> play() override {
    if (reader_.joinable()) return success();
    if (const int err = snd_pcm_start(pcm_.get()); err < 0) return Err{error_text(err)};
    active_.store(true);
    reader_ = std::thread([this] { read_until_stopped(); });
    return success();
  }

  bool is_active() const override { return active_.load(); }

 private:
  void read_until_stopped() {
    const size_t samples = static_cast<size_t>(period_) * channels_;
    std::vector<float> f32(format_ == SampleFormat::F32 ? samples : 0);
    std::vector<int16_t> i16(format_ == SampleFormat::I16 ? samples : 0);
    while (!stop_.load()) {
      snd_pcm_sframes_t got = format_ == SampleFormat::F32
                                  ? snd_pcm_readi(pcm_.get(), f32.data(), period_)
                                  : snd_pcm_readi(pcm_.get(), i16.data(), period_);
      if (got > 0) {
        deliver(f32, i16, static_cast<size_t>(got) * channels_);
        continue;
      }
      if (got == 0 || got == -EAGAIN) {
        const int waited = snd_pcm_wait(pcm_.get(), WAIT_MS);
        if (waited >= 0) continue;
        got = waited;
      }
      if (snd_pcm_recover(pcm_.get(), static_cast<int>(got), 1) == 0) continue;
      active_.store(false);
      report(error_text(got));
      return;
    }
  }

  void deliver(const std::vector<float>& f32, const std::vector<int16_t>& i16, size_t count) {
    try {
      if (on_f32_) {
        on_f32_(std::span<const float>(f32.data(), count));
      } else if (on_i16_) {
        on_i16_(std::span<const int16_t>(i16.data(), count));
      }
    } catch (...) {
      // Nothing may end the reading thread; the buffer is lost.
    }
  }

  void report(const std::string& why) {
    try {
      if (on_error_) on_error_("The audio input stream failed: " + why);
    } catch (...) {
    }
  }

  Pcm pcm_;
  SampleFormat format_;
  uint16_t channels_;
  snd_pcm_uframes_t period_;
  F32Callback on_f32_;
  I16Callback on_i16_;
  StreamErrorCallback on_error_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> active_{false};
  std::thread reader_;
};

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* params) const { snd_pcm_hw_params_free(params); }
};

class AlsaInputDevice final : public InputDevice {
 public:
  explicit AlsaInputDevice(std::string name) : name_(std::move(name)) {}

  Result<std::string> name() const override { return name_; }

  // What the device offers: 48000 Hz where it can (else 44100 Hz, else its nearest rate), two
  // channels at most, float samples where it has them, else 16-bit integers.
  Result<InputConfig> default_input_config() const override {
    auto pcm = open_device(name_);
    if (!pcm.ok()) return Err{pcm.error()};
    snd_pcm_t* handle = pcm.value().get();
    snd_pcm_hw_params_t* raw = nullptr;
    if (snd_pcm_hw_params_malloc(&raw) < 0) return Err{"out of memory"};
    std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> params(raw);
    if (const int err = snd_pcm_hw_params_any(handle, raw); err < 0) return Err{error_text(err)};
    InputConfig config;
    unsigned int most = 0, least = 0;
    if (snd_pcm_hw_params_get_channels_max(raw, &most) < 0 ||
        snd_pcm_hw_params_get_channels_min(raw, &least) < 0 || most == 0) {
      return Err{"the device has no input configuration"};
    }
    config.channels = static_cast<uint16_t>(std::max(least, std::min(most, 2U)));
    config.sample_rate = 0;
    for (unsigned int rate : {48000U, 44100U}) {
      if (snd_pcm_hw_params_test_rate(handle, raw, rate, 0) == 0) {
        config.sample_rate = rate;
        break;
      }
    }
    if (config.sample_rate == 0) {
      unsigned int rate = 48000;
      int dir = 0;
      if (snd_pcm_hw_params_set_rate_near(handle, raw, &rate, &dir) < 0 || rate == 0) {
        return Err{"the device has no input configuration"};
      }
      config.sample_rate = rate;
    }
    if (snd_pcm_hw_params_test_format(handle, raw, SND_PCM_FORMAT_FLOAT_LE) == 0) {
      config.format = SampleFormat::F32;
    } else if (snd_pcm_hw_params_test_format(handle, raw, SND_PCM_FORMAT_S16_LE) == 0) {
      config.format = SampleFormat::I16;
    }
    return config;
  }

  Result<std::unique_ptr<InputStream>> build_input_stream_f32(
      uint16_t channels, uint32_t sample_rate, F32Callback on_data,
      StreamErrorCallback on_error) override {
    return open(SampleFormat::F32, channels, sample_rate, std::move(on_data), nullptr,
                std::move(on_error));
  }

  Result<std::unique_ptr<InputStream>> build_input_stream_i16(
      uint16_t channels, uint32_t sample_rate, I16Callback on_data,
      StreamErrorCallback on_error) override {
    return open(SampleFormat::I16, channels, sample_rate, nullptr, std::move(on_data),
                std::move(on_error));
  }

 private:
  // A stream of exactly this format, channel count and rate: the device converts nothing it
  // does not do itself (a rate it lacks is refused, and the caller converts).
  Result<std::unique_ptr<InputStream>> open(SampleFormat format, uint16_t channels,
                                            uint32_t sample_rate, F32Callback on_f32,
                                            I16Callback on_i16, StreamErrorCallback on_error) {
    if (channels == 0) return Err{"Invalid number of channels"};
    auto pcm = open_device(name_);
    if (!pcm.ok()) return Err{pcm.error()};
    const snd_pcm_format_t alsa_format =
        format == SampleFormat::F32 ? SND_PCM_FORMAT_FLOAT_LE : SND_PCM_FORMAT_S16_LE;
    auto period = configure(pcm.value().get(), alsa_format, channels, sample_rate);
    if (!period.ok()) return Err{period.error()};
    return std::unique_ptr<InputStream>(std::make_unique<AlsaInputStream>(
        std::move(pcm).value(), format, channels, period.value(), std::move(on_f32),
        std::move(on_i16), std::move(on_error)));
  }

  // Sets the stream's format, its buffers (PERIOD_US each, BUFFER_US in all) and when it wakes
  // its reader; the period size it got, in frames.
  static Result<snd_pcm_uframes_t> configure(snd_pcm_t* pcm, snd_pcm_format_t format,
                                             uint16_t channels, uint32_t sample_rate) {
    snd_pcm_hw_params_t* raw = nullptr;
    if (snd_pcm_hw_params_malloc(&raw) < 0) return Err{"out of memory"};
    std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> hw(raw);
    unsigned int period_us = PERIOD_US, buffer_us = BUFFER_US;
    int err = snd_pcm_hw_params_any(pcm, raw);
    if (err >= 0) err = snd_pcm_hw_params_set_rate_resample(pcm, raw, 0);
    if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, raw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, raw, format);
    if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, raw, channels);
    if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm, raw, sample_rate, 0);
    if (err >= 0) err = snd_pcm_hw_params_set_period_time_near(pcm, raw, &period_us, nullptr);
    if (err >= 0) err = snd_pcm_hw_params_set_buffer_time_near(pcm, raw, &buffer_us, nullptr);
    if (err >= 0) err = snd_pcm_hw_params(pcm, raw);
    if (err < 0) return Err{error_text(err)};
    snd_pcm_uframes_t period = 0;
    if (snd_pcm_hw_params_get_period_size(raw, &period, nullptr) < 0 || period == 0) {
      return Err{"the device gives no period size"};
    }
    return period;
  }

  std::string name_;
};

class AlsaHost final : public AudioHost {
 public:
  // There when it opens for capture (it is closed again at once).
  std::unique_ptr<InputDevice> default_input_device() override {
    if (!open_device(DEFAULT_DEVICE).ok()) return nullptr;
    return std::make_unique<AlsaInputDevice>(DEFAULT_DEVICE);
  }

  // ALSA reads anew which device "default" is (a sound server that has started since takes it
  // over) once no device of ours is open any more.
  void forget_devices() override {
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    if (lib.open_devices == 0) {
      snd_config_update_free_global();
    } else {
      lib.forget_when_closed = true;
    }
  }
};

}  // namespace

std::unique_ptr<AudioHost> alsa_host() { return std::make_unique<AlsaHost>(); }

}  // namespace velamor
