// Recognition speed on a model with the real shapes of Whisper "base" (random weights): our
// transcribe() on 1 s, 2.2 s and 5 s of speech, beside whisper.cpp's own whisper-cli on the
// same audio files. Prints one table. Run: transcribe_bench [runs]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "audio/transcription.h"
#include "audio/whisper_recogniser.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
  }
  return out;
}

std::vector<float> read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out;
  const size_t data = bytes.find("data");
  if (data == std::string::npos) return out;
  for (size_t i = data + 8; i + 1 < bytes.size(); i += 2) {
    const auto s = static_cast<int16_t>(static_cast<uint16_t>(
        static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    out.push_back(static_cast<float>(s) / 32768.0f);
  }
  return out;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Stats {
  double mean = 0, min = 0;
};
Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  return {std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size()),
          *std::min_element(v.begin(), v.end())};
}

// The milliseconds of a whisper_print_timings line such as "load time =   89.23 ms".
double parse_ms(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  const size_t eq = text.find('=', at);
  if (eq == std::string::npos) return -1;
  try {
    return std::stod(text.substr(eq + 1));
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path data = VELAMOR_BENCH_DATA_DIR;
  fs::create_directories(data);
  const fs::path model = data / "ggml-base-random.bin";
  if (!fs::exists(model)) {
    std::printf("generating %s ...\n", model.c_str());
    const std::string gen = std::string("/usr/bin/python3 '") + VELAMOR_SOURCE_DIR +
                            "/tests/tools/gen_whisper_model.py' --preset base --out '" +
                            model.string() + "'";
    if (run(gen) != 0) return 1;
  }

  const fs::path speech = data / "speech.wav";
  if (!fs::exists(speech) &&
      run("espeak-ng -w '" + speech.string() +
          "' 'good morning everyone, the weekly meeting starts now, and the first topic is the "
          "budget for next year'") != 0) {
    return 1;
  }
  struct Clip {
    double seconds;
    fs::path wav;
  };
  std::vector<Clip> clips;
  for (double s : {1.0, 2.2, 5.0}) {
    char name[32];
    std::snprintf(name, sizeof name, "speech-%.1fs.wav", s);
    const fs::path wav = data / name;
    if (!fs::exists(wav) &&
        run("sox '" + speech.string() + "' -r 16000 -c 1 -b 16 -e signed-integer '" + wav.string() +
            "' pad 0 6 trim 0 " + std::to_string(s)) != 0) {
      return 1;
    }
    clips.push_back({s, wav});
  }

  const int threads = velamor::whisper_thread_count();
  auto loaded = velamor::load_whisper_recogniser(model);
  if (!loaded) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().c_str());
    return 1;
  }
  auto& recogniser = *loaded.value();

  std::printf("\nmodel: %s (base shapes, random weights), %d threads, %d runs each\n",
              model.filename().c_str(), threads, runs);
  std::printf(
      "whisper-cli: greedy, best-of 1, no fallback, same audio_ctx and threads; it has no "
      "token limit, so random weights decode to its context limit\n\n");
  std::printf("%-6s %8s %8s | %14s %14s | %14s %14s %14s\n", "audio", "max_tok", "aud_ctx",
              "ours mean ms", "ours min ms", "cli total ms", "cli load ms", "cli run ms");

  for (const Clip& clip : clips) {
    const std::vector<float> samples = read_wav(clip.wav);
    const int max_tokens = velamor::max_tokens_for(samples.size());
    const int audio_ctx = velamor::audio_ctx_for(samples.size());
    (void)recogniser.transcribe(samples, "en");  // warm-up
    std::vector<double> ours;
    for (int i = 0; i < runs; ++i) {
      const auto t = Clock::now();
      auto r = recogniser.transcribe(samples, "en");
      ours.push_back(ms_since(t));
      if (!r) std::fprintf(stderr, "transcribe failed: %s\n", r.error().c_str());
    }

    std::vector<double> cli_total, cli_load;
    for (int i = 0; i < runs; ++i) {
      const std::string out = capture(std::string("'") + VELAMOR_WHISPER_CLI + "' -m '" +
                                      model.string() + "' -f '" + clip.wav.string() + "' -t " +
                                      std::to_string(threads) + " -l en -nt -bo 1 -bs 1 -nf " +
                                      "-nfa -sns -mc 0 -ac " + std::to_string(audio_ctx));
      const double total = parse_ms(out, "total time");
      const double load = parse_ms(out, "load time");
      if (total < 0) {
        std::fprintf(stderr, "whisper-cli gave no timings:\n%s\n", out.c_str());
        break;
      }
      cli_total.push_back(total);
      cli_load.push_back(load);
    }
    const Stats o = stats(ours);
    const Stats ct = stats(cli_total);
    const Stats cl = stats(cli_load);
    std::printf("%5.1fs %8d %8d | %14.1f %14.1f | %14.1f %14.1f %14.1f\n", clip.seconds, max_tokens,
                audio_ctx, o.mean, o.min, ct.mean, cl.mean, ct.mean - cl.mean);
  }
  return 0;
}
