// The audio input library as the capture thread uses it: the default input device, its name and
// default configuration, and input streams with data and error callbacks. ALSA implements it
// here; tests put a scripted device behind it. No library type appears in this header.
// Every member function of these classes is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velamor {

enum class SampleFormat { I16, F32, Other };

// "I16", "F32", or "unknown".
std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::Other;
};

// Data callbacks receive interleaved buffers on the library's audio thread; they must not block
// for long and must not throw. The error callback receives the library's display text.
using F32Callback = std::function<void(std::span<const float>)>;
using I16Callback = std::function<void(std::span<const int16_t>)>;
using StreamErrorCallback = std::function<void(const std::string&)>;

// A built input stream. Destroying it stops capture and releases the callbacks; after the
// destructor returns no callback runs any more.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<> play() = 0;
  // Whether the library still runs the stream (false once it has stopped on its own).
  virtual bool is_active() const { return true; }
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual Result<std::string> name() const = 0;
  virtual Result<InputConfig> default_input_config() const = 0;
  // Streams with the library's default buffer size.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream_f32(
      uint16_t channels, uint32_t sample_rate, F32Callback on_data,
      StreamErrorCallback on_error) = 0;
  virtual Result<std::unique_ptr<InputStream>> build_input_stream_i16(
      uint16_t channels, uint32_t sample_rate, I16Callback on_data,
      StreamErrorCallback on_error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The system's default input device, or nullptr when there is none.
  virtual std::unique_ptr<InputDevice> default_input_device() = 0;
  // Forgets what the host knows of the system's devices, so that the next
  // default_input_device() sees them as they are then (a sound server that restarted, a
  // microphone plugged in again). Call it with no device or stream of the host left.
  virtual void forget_devices() {}
};

// The ALSA host: its default capture device, which reaches PulseAudio or PipeWire when a sound
// server answers and the sound card otherwise. Each stream reads on a thread of its own, so the
// callbacks run there. Safe from any thread.
std::unique_ptr<AudioHost> alsa_host();

}  // namespace velamor
