/*
 * Builds the audio tests' sample buffers, run and processor-affinity guards, shell command helpers
 * and cached speech WAV files. tone, silence and noise fill float buffers in memory. LiveRun,
 * PinnedThread and BusyProcesses each change shared state in their constructor and undo it in
 * their destructor, so a test scopes the effect by the object's life. speech_wav calls espeak-ng
 * and sox through run_command, and read_wav_mono16 and write_wav_16k_mono16 turn 16-bit
 * little-endian WAV bytes into floats and back.
 */
#include "audio_test_support.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>

#include "audio/cpu_cores.h"
#include "audio/pipeline.h"
#include "support/generated_models.h"
#include "support/test_env.h"

#if defined(__SANITIZE_ADDRESS__)
// ALSA loads its plugins (and through them libraries such as libjack) with dlopen when a device
// is opened; their static initialisers keep memory that is never freed.
// Whole stacks are needed to see that a leak comes from there.
extern "C" const char* __lsan_default_suppressions() { return "leak:snd_dlopen\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

namespace velamor::testing {

std::vector<float> tone(size_t n, float amplitude) {
  std::vector<float> v(n);
  // Sign flips on every sample, so n=4 at amplitude 0.1 gives 0.1, -0.1, 0.1, -0.1.
  for (size_t i = 0; i < n; ++i) v[i] = (i % 2 == 0) ? amplitude : -amplitude;
  return v;
}

std::vector<float> silence(size_t n) { return std::vector<float>(n, 0.0f); }

std::vector<float> noise(size_t n, float amplitude, uint32_t seed) {
  // A fixed seed gives the same samples on every run.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> v(n);
  for (auto& s : v) s = dist(rng);
  return v;
}

LiveRun::LiveRun() {
  CAPTURE_RUNNING.store(true);
  // fetch_add returns the old value, so a counter at 4 becomes 5 and this run holds generation 5.
  generation_ = CAPTURE_GENERATION.fetch_add(1) + 1;
}

LiveRun::~LiveRun() { stop_capture_pipeline(); }

namespace {

bool set_affinity(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

PinnedThread::PinnedThread(size_t n) : before_(affinity_cpus()) {
  // With fewer allowed processors than n nothing is pinned and ok_ stays false, so the destructor
  // restores nothing.
  if (before_.size() < n) return;
  cpus_.assign(before_.begin(), before_.begin() + static_cast<long>(n));
  ok_ = set_affinity(cpus_);
}

PinnedThread::~PinnedThread() {
  if (ok_) set_affinity(before_);
}

BusyProcesses::BusyProcesses(const std::vector<int>& cpus) {
  for (int cpu : cpus) {
    const pid_t pid = fork();
    if (pid == 0) {
      // The child pins itself to one processor and spins forever; the empty asm with a memory
      // clobber keeps the loop from being optimised away.
      set_affinity({cpu});
      while (true) __asm__ volatile("" ::: "memory");
    }
    // A failed fork returns a negative pid and is skipped, leaving fewer spinners than processors.
    if (pid > 0) pids_.push_back(pid);
  }
}

BusyProcesses::~BusyProcesses() {
  for (int pid : pids_) kill(pid, SIGKILL);
  // Waiting after SIGKILL reaps every child so none is left as a zombie.
  for (int pid : pids_) waitpid(pid, nullptr, 0);
}

int run_command(const std::string& command) {
  const int status = std::system(command.c_str());
  // A command killed by a signal, or a shell that did not exit normally, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> audio_library_line(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (const char* mark :
         {"ALSA lib", "Unknown PCM", "jack server", "JackShm", "Cannot connect to server"}) {
      if (line.find(mark) != std::string::npos) return line;
    }
  }
  return std::nullopt;
}

std::filesystem::path test_whisper_model() { return generated_whisper_model(); }

std::filesystem::path shaped_whisper_model(const std::string& preset) {
  return generated_whisper_model({.preset = preset});
}

std::filesystem::path speech_wav(const std::string& text, int rate, int channels,
                                 double pad_seconds) {
  // The cache key joins the text hash, rate, channels and padding in milliseconds, e.g.
  // "<hash>-16000-1-1000" for 16 kHz mono with 1.0 s padding.
  const std::string key = std::to_string(std::hash<std::string>{}(text)) + "-" +
                          std::to_string(rate) + "-" + std::to_string(channels) + "-" +
                          std::to_string(static_cast<int>(pad_seconds * 1000));
  const auto path = test_data_dir() / "speech" / ("speech-" + key + ".wav");
  generate_once(path, [&] {
    const auto raw = path.string() + ".espeak.wav";
    const auto part = path.string() + ".part.wav";
    std::string pad = pad_seconds > 0 ? " pad 0 " + std::to_string(pad_seconds) : "";
    if (run_command("espeak-ng -w '" + raw + "' '" + text + "'") == 0 &&
        run_command("sox '" + raw + "' -r " + std::to_string(rate) + " -c " +
                    std::to_string(channels) + " -b 16 -e signed-integer '" + part + "'" + pad) ==
            0) {
      // sox writes to a .part file that is renamed only after both commands succeed, so a failed
      // run leaves nothing at path.
      std::filesystem::rename(part, path);
    }
    std::filesystem::remove(raw);
  });
  return path;
}

std::vector<float> read_wav_mono16(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  // Find the "data" chunk; sox writes a plain header.
  const size_t data = bytes.find("data");
  // The first "data" match needs its 4-byte tag and 4-byte size after it; otherwise the result is
  // empty.
  if (data == std::string::npos || data + 8 > bytes.size()) return {};
  std::vector<float> out;
  // The chunk's size field is ignored: samples run to the end of the file, and an odd trailing
  // byte is dropped.
  for (size_t i = data + 8; i + 1 < bytes.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(bytes[i]);
    const auto hi = static_cast<unsigned char>(bytes[i + 1]);
    // Little-endian: lo 0x00, hi 0x80 gives -32768, read as -1.0.
    const auto s = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    out.push_back(static_cast<float>(s) / 32768.0f);
  }
  return out;
}

void write_wav_16k_mono16(const std::filesystem::path& path, const std::vector<float>& samples) {
  const auto le = [](std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::string bytes = "RIFF";
  // The RIFF size counts the 36 header bytes after this field plus the data: 100 samples give 200
  // + 36 = 236.
  le(bytes, 36 + data_bytes, 4);
  bytes += "WAVEfmt ";
  le(bytes, 16, 4);         // format chunk size
  le(bytes, 1, 2);          // PCM
  le(bytes, 1, 2);          // mono
  le(bytes, 16000, 4);      // sample rate
  le(bytes, 16000 * 2, 4);  // byte rate
  le(bytes, 2, 2);          // block align
  le(bytes, 16, 2);         // bits per sample
  bytes += "data";
  le(bytes, data_bytes, 4);
  for (float s : samples) {
    const float clamped = std::clamp(s, -1.0f, 1.0f);
    // Samples are rounded to the nearest step: 0.5 becomes 16384, and -1.0 becomes -32767.
    le(bytes, static_cast<uint16_t>(static_cast<int16_t>(std::lround(clamped * 32767.0f))), 2);
  }
  write_file(path, bytes);
}

}  // namespace velamor::testing
