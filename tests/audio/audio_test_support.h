// Helpers of the audio tests: signals, a run of the pipeline's run state, generated models and
// speech files in the build tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velamor::testing {

// A square wave of the given amplitude (level and peak both equal it), silence, and noise.
std::vector<float> tone(size_t n, float amplitude = 0.1f);
std::vector<float> silence(size_t n);
std::vector<float> noise(size_t n, float amplitude, uint32_t seed);

// Makes a run live for the life of the object: the flag is set and the generation moved on,
// as a pipeline start does; the destructor performs the stop sequence.
class LiveRun {
 public:
  LiveRun();
  ~LiveRun();
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;
  uint64_t generation() const { return generation_; }

 private:
  uint64_t generation_;
};

// The generated multilingual test model (random weights, a few MB) in the build tree, written
// by tests/tools/gen_whisper_model.py on first use.
std::filesystem::path test_whisper_model();
// A model with the real shapes of `preset` ("tiny", "base"), generated on first use.
std::filesystem::path shaped_whisper_model(const std::string& preset);

// A WAV file of `text` spoken by espeak-ng, converted by sox to `rate` Hz with `channels`
// channels and 16-bit samples (optionally padded with silence at the end), cached in the build
// tree.
std::filesystem::path speech_wav(const std::string& text, int rate, int channels,
                                 double pad_seconds = 0.0);

// Runs a shell command; returns its exit status.
int run_command(const std::string& command);

// The first line of `text` that an audio library printed itself (ALSA probing cards and plugins,
// JACK looking for a server), if there is one.
std::optional<std::string> audio_library_line(const std::string& text);

// The calling thread pinned to the first `n` processors it may use, for the object's life.
class PinnedThread {
 public:
  explicit PinnedThread(size_t n);
  ~PinnedThread();
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;
  bool ok() const { return ok_; }
  const std::vector<int>& cpus() const { return cpus_; }

 private:
  std::vector<int> before_;
  std::vector<int> cpus_;
  bool ok_ = false;
};

// Another program keeping processors busy: a process spinning on each of `cpus`, for the
// object's life.
class BusyProcesses {
 public:
  explicit BusyProcesses(const std::vector<int>& cpus);
  ~BusyProcesses();
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;

 private:
  std::vector<int> pids_;
};

// Reads a mono 16-bit WAV file written by speech_wav into floats.
std::vector<float> read_wav_mono16(const std::filesystem::path& path);
// Writes 16 kHz mono samples (clamped to [-1, 1]) as a 16-bit WAV file.
void write_wav_16k_mono16(const std::filesystem::path& path, const std::vector<float>& samples);

}  // namespace velamor::testing
