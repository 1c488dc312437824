// The capture path on a real audio server, from the device's buffers to the recognition worker's
// channel, for the sources "mic" and "auto" (the default):
//
//   at rest      chunks reaching the channel per second and their sizes, and the processor time
//                of the whole path (the audio library's thread, the callbacks, a receiver that
//                waits as the worker does) in % of one core; rounds of the two sources interleaved
//   clicks       20 clicks of 10 ms played into the server at uneven distances: how much later
//                the capture path hears each one than parec, the audio server's own client, on
//                the same source with 1 ms fragments (what the path adds to the server's part)
//   per buffer   the level, the copy and the send of one buffer, the hop from a send to the
//                waiting receiver, and the 16 kHz conversion of a fallback stream's buffer
//
// Run bench/audio/capture_bench.sh, which starts a private PulseAudio whose default source is a
// silent null sink's monitor; or directly (the sink to play the clicks into in
// $VELAMOR_TEST_PULSE_SINK):
//   capture_bench [--seconds N] [--rounds N]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "audio/conversion.h"
#include "audio/level_meter.h"
#include "bench_figures.h"
#include "core/settings.h"

namespace fs = std::filesystem;
using velamor::bench::Clock;
using velamor::bench::load_average;
using velamor::bench::median;

namespace {

using namespace velamor;
using namespace std::chrono_literals;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Arrival {
  Clock::time_point at;
  size_t samples;
  size_t first_loud;  // index of the first sample above the click threshold, or `samples`
};

// One run of the capture thread on the real host, and a receiver that waits for chunks as the
// recognition worker does.
class CaptureRun {
 public:
  explicit CaptureRun(const std::string& source) {
    set_audio_source(source);
    CAPTURE_RUNNING.store(true);
    generation_ = CAPTURE_GENERATION.fetch_add(1) + 1;
    auto [tx, rx] = make_channel<AudioChunk>();
    rx_.emplace(std::move(rx));
    capture_ = std::thread([this, tx = std::move(tx)]() mutable {
      std::unique_ptr<AudioHost> host = alsa_host();
      run_audio_capture_with(*host, nullptr, std::move(tx), generation_);
    });
  }
  ~CaptureRun() {
    CAPTURE_RUNNING.store(false);
    CAPTURE_GENERATION.fetch_add(1);
    capture_.join();
  }

  // Receives until `until`; every chunk's arrival.
  std::vector<Arrival> receive_until(Clock::time_point until, float loud = 0.1f) {
    std::vector<Arrival> out;
    while (Clock::now() < until) {
      AudioChunk chunk;
      if (rx_->recv_for(60ms, chunk) != RecvStatus::Item) continue;
      const auto at = Clock::now();
      size_t first = chunk.size();
      for (size_t i = 0; i < chunk.size(); ++i) {
        if (std::fabs(chunk[i]) >= loud) {
          first = i;
          break;
        }
      }
      out.push_back({at, chunk.size(), first});
    }
    return out;
  }

  // Waits for the stream's first chunk; false when none comes.
  bool wait_stream(std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      AudioChunk chunk;
      if (rx_->recv_for(100ms, chunk) == RecvStatus::Item) return true;
    }
    return false;
  }

 private:
  uint64_t generation_ = 0;
  std::optional<Receiver<AudioChunk>> rx_;
  std::thread capture_;
};

struct RestFigures {
  double chunks_per_second = 0;
  std::vector<double> sizes;
  std::vector<double> gaps;  // ms between two arrivals
  double cpu_percent = 0;
};

RestFigures at_rest(const std::string& source, double seconds) {
  CaptureRun run(source);
  RestFigures figures;
  if (!run.wait_stream(15s)) {
    std::fprintf(stderr, "no audio from the %s stream\n", source.c_str());
    std::exit(1);
  }
  (void)run.receive_until(Clock::now() + 1s);  // the stream settles
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  const auto chunks =
      run.receive_until(t0 + std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  const double wall = seconds_since(t0);
  figures.cpu_percent = 100.0 * (cpu_seconds() - cpu0) / wall;
  figures.chunks_per_second = static_cast<double>(chunks.size()) / wall;
  for (size_t i = 0; i < chunks.size(); ++i) {
    figures.sizes.push_back(static_cast<double>(chunks[i].samples));
    if (i > 0) {
      figures.gaps.push_back(
          std::chrono::duration<double, std::milli>(chunks[i].at - chunks[i - 1].at).count());
    }
  }
  return figures;
}

constexpr int CLICKS = 20;

// Where click k starts: about every 0.4 s, moved by up to 62 ms so that the clicks fall on every
// place within a chunk of any size.
size_t click_start(int k) {
  return 8000 + static_cast<size_t>(k) * 6400 + static_cast<size_t>(k * 7919 % 997);
}

// CLICKS clicks of 10 ms of a 1 kHz tone, after half a second of silence.
fs::path click_file() {
  const fs::path path = fs::temp_directory_path() / "velamor-capture-bench-clicks.wav";
  std::vector<int16_t> samples(click_start(CLICKS) + 16000, 0);
  for (int k = 0; k < CLICKS; ++k) {
    const size_t start = click_start(k);
    for (size_t i = 0; i < 160; ++i) {
      samples[start + i] = static_cast<int16_t>(
          16000 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 16000));
    }
  }
  std::ofstream out(path, std::ios::binary);
  const auto le = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  const auto data = static_cast<uint32_t>(samples.size() * 2);
  out << "RIFF";
  le(36 + data, 4);
  out << "WAVEfmt ";
  le(16, 4), le(1, 2), le(1, 2), le(16000, 4), le(32000, 4), le(2, 2), le(16, 2);
  out << "data";
  le(data, 4);
  out.write(reinterpret_cast<const char*>(samples.data()), data);
  return path;
}

// When each click was first heard (ms on the steady clock), from chunks in arrival order.
std::vector<double> click_onsets(const std::vector<Arrival>& chunks) {
  std::vector<double> onsets;
  Clock::time_point last{};
  for (const auto& c : chunks) {
    if (c.first_loud == c.samples) continue;
    if (!onsets.empty() && c.at - last < 200ms) continue;  // the same click
    last = c.at;
    onsets.push_back(std::chrono::duration<double, std::milli>(c.at.time_since_epoch()).count());
  }
  return onsets;
}

// The audio server's own client beside the program: parec on the same source, asking for 1 ms
// fragments, read as soon as they come. What it hears is the reference for when a sound was
// there to be heard.
class Reference {
 public:
  explicit Reference(const std::string& sink) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string device = "--device=" + sink + ".monitor";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execlp("parec", "parec", device.c_str(), "--latency-msec=1", "--format=float32le",
             "--rate=16000", "--channels=1", "--raw", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    if (pid_ > 0) reader_ = std::thread([this] { read(); });
  }
  ~Reference() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);  // its pipe closes, which ends the reader
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
    reader_.join();
    close(fd_);
  }
  std::vector<Arrival> arrivals() const { return arrivals_; }

 private:
  void read() {
    std::vector<float> block(16);
    while (true) {
      const ssize_t n = ::read(fd_, block.data(), block.size() * sizeof(float));
      if (n <= 0) return;
      const auto at = Clock::now();
      const size_t count = static_cast<size_t>(n) / sizeof(float);
      size_t first = count;
      for (size_t i = 0; i < count; ++i) {
        if (std::fabs(block[i]) >= 0.1f) {
          first = i;
          break;
        }
      }
      arrivals_.push_back({at, count, first});
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::vector<Arrival> arrivals_;
};

struct ClickFigures {
  bool heard = false;
  double median_ms = 0;  // later than the reference, per click
  double max_ms = 0;
};

// How much later than the audio server's own client the capture path hears each click.
ClickFigures clicks_against_reference(const std::string& source, const std::string& sink) {
  CaptureRun run(source);
  ClickFigures figures;
  if (!run.wait_stream(15s)) return figures;
  (void)run.receive_until(Clock::now() + 1s);
  Reference reference(sink);
  std::this_thread::sleep_for(500ms);
  const fs::path clicks = click_file();
  std::thread player([&] {
    (void)std::system(("paplay --device=" + sink + " '" + clicks.string() + "'").c_str());
  });
  const auto chunks = run.receive_until(Clock::now() + 12s);
  player.join();
  reference.stop();
  const auto ours = click_onsets(chunks);
  const auto theirs = click_onsets(reference.arrivals());
  if (ours.size() != CLICKS || theirs.size() != CLICKS) return figures;
  std::vector<double> later;
  for (int k = 0; k < CLICKS; ++k) {
    later.push_back(ours[static_cast<size_t>(k)] - theirs[static_cast<size_t>(k)]);
  }
  figures.heard = true;
  figures.median_ms = median(later);
  figures.max_ms = *std::max_element(later.begin(), later.end());
  return figures;
}

// Microseconds per call of `f`, the median of 7 batches.
template <class F>
double micros(F&& f, int per_batch = 2000) {
  std::vector<double> batches;
  for (int b = 0; b < 7; ++b) {
    const auto t0 = Clock::now();
    for (int i = 0; i < per_batch; ++i) f();
    batches.push_back(seconds_since(t0) * 1e6 / per_batch);
  }
  return median(batches);
}

// The hop from a send to a receiver blocked in recv_for, in microseconds (median of 500).
double channel_hop() {
  auto [tx, rx] = make_channel<Clock::time_point>();
  std::vector<double> hops;
  std::thread receiver([&, rx = std::move(rx)]() mutable {
    for (int i = 0; i < 500; ++i) {
      Clock::time_point sent;
      if (rx.recv_for(1s, sent) != RecvStatus::Item) return;
      hops.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
  });
  for (int i = 0; i < 500; ++i) {
    std::this_thread::sleep_for(2ms);  // the receiver is asleep again, as between buffers
    (void)tx.send(Clock::now());
  }
  receiver.join();
  return median(hops);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  const char* sink = std::getenv("VELAMOR_TEST_PULSE_SINK");
  std::printf("capture path on the default input device; load average %s\n",
              load_average().c_str());

  const std::vector<std::string> sources = {"mic", "auto"};
  std::vector<std::vector<RestFigures>> rest(sources.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < sources.size(); ++k) {
      const size_t s = r % 2 == 0 ? k : sources.size() - 1 - k;
      rest[s].push_back(at_rest(sources[s], seconds));
    }
  }
  std::printf("\nat rest, %d interleaved rounds of %.0f s per source\n", rounds, seconds);
  std::printf(
      "source  chunks/s  samples per chunk (min/median/max)  chunk ms  gap ms (median/99%%)  CPU "
      "%% "
      "of a core (runs)\n");
  for (size_t s = 0; s < sources.size(); ++s) {
    std::vector<double> sizes, gaps, cpu, rate;
    std::string runs;
    for (const auto& f : rest[s]) {
      sizes.insert(sizes.end(), f.sizes.begin(), f.sizes.end());
      gaps.insert(gaps.end(), f.gaps.begin(), f.gaps.end());
      cpu.push_back(f.cpu_percent);
      rate.push_back(f.chunks_per_second);
      runs += (runs.empty() ? "" : ", ") + std::to_string(f.cpu_percent).substr(0, 4);
    }
    const double mid = median(sizes);
    std::sort(gaps.begin(), gaps.end());
    const double gap99 = gaps.empty() ? 0 : gaps[gaps.size() * 99 / 100];
    std::printf(
        "%-6s  %8.1f  %8.0f / %6.0f / %6.0f         %8.1f  %8.1f / %5.1f       %5.2f (%s)\n",
        sources[s].c_str(), median(rate),
        sizes.empty() ? 0 : *std::min_element(sizes.begin(), sizes.end()), mid,
        sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end()), mid / 16.0, median(gaps),
        gap99, median(cpu), runs.c_str());
  }

  if (sink) {
    std::printf(
        "\nclicks: how much later than the audio server's own client (parec) each of %d "
        "clicks is heard\n",
        CLICKS);
    for (int r = 0; r < rounds; ++r) {
      for (size_t k = 0; k < sources.size(); ++k) {
        const std::string& source = sources[r % 2 == 0 ? k : sources.size() - 1 - k];
        const ClickFigures f = clicks_against_reference(source, sink);
        if (!f.heard) {
          std::printf("%-6s  not every click was heard once\n", source.c_str());
        } else {
          std::printf("%-6s  median %5.1f ms, at most %5.1f ms\n", source.c_str(), f.median_ms,
                      f.max_ms);
        }
      }
    }
  } else {
    std::printf("\n(no $VELAMOR_TEST_PULSE_SINK: no clicks played)\n");
  }

  std::printf("\nper buffer, in microseconds\n");
  std::vector<float> native(135, 0.001f);
  std::vector<float> stereo48(2048, 0.001f);
  volatile float sink_level = 0;
  auto [tx, rx] = make_channel<AudioChunk>();
  std::printf("  level of 135 samples                        %7.2f\n",
              micros([&] { sink_level = buffer_level(native); }));
  std::printf("  copy and send of 135 samples                %7.2f\n", micros([&] {
                (void)tx.send(AudioChunk(native.begin(), native.end()));
                (void)rx.try_recv();
              }));
  std::printf("  to_mono_16k of 1024 frames 48 kHz stereo    %7.2f\n",
              micros([&] { sink_level = to_mono_16k(stereo48, 48000, 2)[0]; }));
  std::printf("  hop from a send to the waiting receiver     %7.2f (median of 500)\n",
              channel_hop());
  std::printf("load average at end: %s\n", load_average().c_str());
  return 0;
}
