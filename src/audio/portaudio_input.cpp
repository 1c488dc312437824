#include <portaudio.h>

#include <atomic>
#include <cmath>
#include <mutex>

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

// PortAudio is not thread-safe: every call into it (but the callbacks, which make none) is made
// under this lock.
std::mutex& pa_mutex() {
  static std::mutex m;
  return m;
}

// Keeps the library initialised while anything of a host is alive.
class PaSession {
 public:
  PaSession() {
    std::lock_guard lock(pa_mutex());
    silence_audio_backend_messages();
    status_ = Pa_Initialize();
  }
  ~PaSession() {
    std::lock_guard lock(pa_mutex());
    if (status_ == paNoError) Pa_Terminate();
  }
  PaSession(const PaSession&) = delete;
  PaSession& operator=(const PaSession&) = delete;
  bool ok() const { return status_ == paNoError; }

 private:
  PaError status_;
};

struct CallbackState {
  F32Callback on_f32;
  I16Callback on_i16;
  StreamErrorCallback on_error;
  int channels = 1;
  std::atomic<bool> closing{false};
};

int stream_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags, void* user) {
  auto* state = static_cast<CallbackState*>(user);
  const size_t count =
      input ? static_cast<size_t>(frames) * static_cast<size_t>(state->channels) : 0;
  try {
    if (state->on_f32) {
      state->on_f32(std::span<const float>(static_cast<const float*>(input), count));
    } else if (state->on_i16) {
      state->on_i16(std::span<const int16_t>(static_cast<const int16_t*>(input), count));
    }
  } catch (...) {
    // Nothing may escape into the library's audio thread; the buffer is lost.
  }
  return paContinue;
}

void stream_finished(void* user) {
  auto* state = static_cast<CallbackState*>(user);
  if (state->closing.load()) return;
  try {
    if (state->on_error) state->on_error("The audio input stream stopped unexpectedly");
  } catch (...) {
  }
}

class PaInputStream final : public InputStream {
 public:
  PaInputStream(std::shared_ptr<PaSession> session, PaStream* stream,
                std::unique_ptr<CallbackState> state)
      : session_(std::move(session)), stream_(stream), state_(std::move(state)) {}
  ~PaInputStream() override {
    state_->closing.store(true);
    std::lock_guard lock(pa_mutex());
    Pa_CloseStream(stream_);  // stops the stream and waits for its callback to return
  }
  PaInputStream(const PaInputStream&) = delete;
  PaInputStream& operator=(const PaInputStream&) = delete;

  Result<> play() override {
    std::lock_guard lock(pa_mutex());
    const PaError err = Pa_StartStream(stream_);
    if (err != paNoError) return Err{Pa_GetErrorText(err)};
    return success();
  }

  bool is_active() const override {
    std::lock_guard lock(pa_mutex());
    return Pa_IsStreamActive(stream_) == 1;
  }

 private:
  std::shared_ptr<PaSession> session_;
  PaStream* stream_;
  std::unique_ptr<CallbackState> state_;
};

class PaInputDevice final : public InputDevice {
 public:
  PaInputDevice(std::shared_ptr<PaSession> session, PaDeviceIndex index)
      : session_(std::move(session)), index_(index) {}

  Result<std::string> name() const override {
    std::lock_guard lock(pa_mutex());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (!info || !info->name) return Err{"device information unavailable"};
    return std::string(info->name);
  }

  Result<InputConfig> default_input_config() const override {
    std::lock_guard lock(pa_mutex());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (!info || info->maxInputChannels <= 0 || info->defaultSampleRate <= 0) {
      return Err{"the device has no input configuration"};
    }
    InputConfig config;
    config.sample_rate = static_cast<uint32_t>(std::lround(info->defaultSampleRate));
    config.channels = static_cast<uint16_t>(info->maxInputChannels >= 2 ? 2 : 1);
    // PortAudio converts sample formats itself, so the default is the one it delivers at the
    // device's default rate: float where it can, else 16-bit integers.
    for (auto [pa_format, format] :
         {std::pair{paFloat32, SampleFormat::F32}, std::pair{paInt16, SampleFormat::I16}}) {
      PaStreamParameters params{index_, config.channels, pa_format, info->defaultHighInputLatency,
                                nullptr};
      if (Pa_IsFormatSupported(&params, nullptr, info->defaultSampleRate) == paFormatIsSupported) {
        config.format = format;
        break;
      }
    }
    return config;
  }

  Result<std::unique_ptr<InputStream>> build_input_stream_f32(
      uint16_t channels, uint32_t sample_rate, F32Callback on_data,
      StreamErrorCallback on_error) override {
    auto state = std::make_unique<CallbackState>();
    state->on_f32 = std::move(on_data);
    state->on_error = std::move(on_error);
    return open(paFloat32, channels, sample_rate, std::move(state));
  }

  Result<std::unique_ptr<InputStream>> build_input_stream_i16(
      uint16_t channels, uint32_t sample_rate, I16Callback on_data,
      StreamErrorCallback on_error) override {
    auto state = std::make_unique<CallbackState>();
    state->on_i16 = std::move(on_data);
    state->on_error = std::move(on_error);
    return open(paInt16, channels, sample_rate, std::move(state));
  }

 private:
  Result<std::unique_ptr<InputStream>> open(PaSampleFormat format, uint16_t channels,
                                            uint32_t sample_rate,
                                            std::unique_ptr<CallbackState> state) {
    if (channels == 0) return Err{Pa_GetErrorText(paInvalidChannelCount)};
    state->channels = channels;
    std::lock_guard lock(pa_mutex());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (!info) return Err{Pa_GetErrorText(paInvalidDevice)};
    // The high input latency gives buffers of some 20 ms or more rather than a few samples:
    // recognition gains nothing from smaller ones.
    PaStreamParameters params{index_, channels, format, info->defaultHighInputLatency, nullptr};
    PaStream* stream = nullptr;
    PaError err =
        Pa_OpenStream(&stream, &params, nullptr, sample_rate, paFramesPerBufferUnspecified,
                      paNoFlag, stream_callback, state.get());
    if (err != paNoError) return Err{Pa_GetErrorText(err)};
    Pa_SetStreamFinishedCallback(stream, stream_finished);
    return std::unique_ptr<InputStream>(
        std::make_unique<PaInputStream>(session_, stream, std::move(state)));
  }

  std::shared_ptr<PaSession> session_;
  PaDeviceIndex index_;
};

class PaHost final : public AudioHost {
 public:
  std::unique_ptr<InputDevice> default_input_device() override {
    // Started on first use: starting the library probes every device, which a run without a
    // microphone has no business doing.
    std::shared_ptr<PaSession> session;
    {
      std::lock_guard lock(mutex_);
      if (!session_) session_ = std::make_shared<PaSession>();
      session = session_;
    }
    if (!session->ok()) return nullptr;
    PaDeviceIndex index;
    {
      std::lock_guard lock(pa_mutex());
      index = Pa_GetDefaultInputDevice();
    }
    if (index == paNoDevice) return nullptr;
    return std::make_unique<PaInputDevice>(session, index);
  }

  // The library reads the device list when it starts; the session ends (and the library with
  // it) once the last device and stream of it are gone, and the next look starts it afresh.
  void forget_devices() override {
    std::lock_guard lock(mutex_);
    session_.reset();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<PaSession> session_;
};

}  // namespace

std::unique_ptr<AudioHost> portaudio_host() { return std::make_unique<PaHost>(); }

}  // namespace velamor
