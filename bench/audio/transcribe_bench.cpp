// Recognition speed of transcribe() on a model with the real shapes of Whisper "base" (random f16
// weights shaped to decode exactly 15 words and then end-of-text, so every run of either side
// decodes the same 16 tokens), on espeak speech cut to 1 s, 2.2 s and 5 s.
//
//   steady state   transcribe() with a fixed language and with "auto", beside whisper_full as
//                  whisper-cli runs it in whisper.cpp's own default build (a child process,
//                  --baseline), all warm, runs alternating after a pause each, same model,
//                  audio, tokens, threads and audio_ctx; prints the ratios.
//   first call     a fresh process per sample loads the model as the recognition worker does
//                  and times its first transcribe(), fixed and "auto", then warm ones.
//   busy machine   busy processes pinned on half the cores this process may use, on and off in
//                  alternating rounds: transcribe() and whisper.cpp's side (with the threads ours
//                  takes on the quiet machine) each run after 0.7 s in the round's state, as
//                  utterances come after a pause; prints quiet and loaded times and the ratios.
//
// Run bench/audio/run_transcribe_bench.sh, which builds the baseline; or directly:
//   transcribe_bench [--runs N] [--loads N] [--busy-rounds N] [--busy-only] [--baseline PATH]
// Pinned with taskset, the cores are those given (taskset -c 0-3 ...: loops on 0 and 1).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/cpu_cores.h"
#include "audio/transcription.h"
#include "audio/whisper_recogniser.h"
#include "bench_figures.h"
#include "busy_loops.h"

namespace fs = std::filesystem;
using velamor::bench::BusyLoops;
using velamor::bench::Clock;
using velamor::bench::load_average;
using velamor::bench::median;
using velamor::bench::minimum;
using velamor::bench::ms_since;

namespace {

constexpr int WORDS = 15;  // the model decodes this many words, then end-of-text

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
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

std::vector<float> read_f32(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

size_t word_count(const std::string& text) {
  size_t n = 0;
  bool in_word = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n';
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\n") - b + 1);
}

// The baseline process: one request line in, one answer line out.
class Baseline {
 public:
  Baseline(const std::string& program, const fs::path& model, int threads) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      const std::string t = std::to_string(threads);
      execl(program.c_str(), program.c_str(), model.c_str(), t.c_str(), nullptr);
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    ready_ = read_line() == "ready";
  }
  ~Baseline() {
    if (in_) fclose(in_);
    if (out_) fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

  struct Answer {
    double ms;
    std::string text;
  };
  std::optional<Answer> run(const fs::path& samples, int audio_ctx, const std::string& language) {
    std::fprintf(in_, "%s %d %s\n", samples.c_str(), audio_ctx, language.c_str());
    std::fflush(in_);
    const std::string line = read_line();
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) return std::nullopt;
    return Answer{std::stod(line.substr(0, tab)), line.substr(tab + 1)};
  }

 private:
  std::string read_line() {
    std::string line;
    int c;
    while (out_ && (c = fgetc(out_)) != EOF && c != '\n') line += static_cast<char>(c);
    return line;
  }
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  bool ready_ = false;
};

struct Clip {
  double seconds;
  fs::path f32;
  std::vector<float> samples;
  int audio_ctx;
};

// Child mode: load as the worker does, then time the first call and `warm` more.
int first_call_child(const fs::path& model, const fs::path& clip, const std::string& language,
                     int warm) {
  const std::vector<float> samples = read_f32(clip);
  const auto load_start = Clock::now();
  auto loaded = velamor::load_whisper_recogniser(model);
  if (!loaded) return 1;
  auto& recogniser = *loaded.value();
  recogniser.warm_up();
  const double load_ms = ms_since(load_start);
  auto t = Clock::now();
  auto first = recogniser.transcribe(samples, language);
  const double first_ms = ms_since(t);
  if (!first) return 1;
  std::vector<double> warm_ms;
  for (int i = 0; i < warm; ++i) {
    t = Clock::now();
    (void)recogniser.transcribe(samples, language);
    warm_ms.push_back(ms_since(t));
  }
  std::printf("%.3f %.3f %.3f %zu\n", load_ms, first_ms, median(warm_ms), word_count(first->text));
  return 0;
}

// Ours with a fixed language, whisper.cpp's side and ours in "auto", all warm, the three runs
// of a round in rotating order. Prints one row per clip and the ratios.
bool steady_state(const fs::path& model, const std::vector<Clip>& clips, int threads, int runs,
                  const std::string& baseline_program) {
  auto loaded = velamor::load_whisper_recogniser(model);
  if (!loaded) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().c_str());
    return false;
  }
  auto& recogniser = *loaded.value();
  recogniser.warm_up();
  std::optional<Baseline> baseline;
  if (!baseline_program.empty()) {
    baseline.emplace(baseline_program, model, threads);
    if (!baseline->ready()) {
      std::fprintf(stderr, "the baseline %s did not start\n", baseline_program.c_str());
      return false;
    }
  }
  std::printf(
      "\nsteady state, %d alternating runs per side after 2 warm-up runs, each after 0.5 s; ms "
      "as median (min)\n",
      runs);
  std::printf("%-5s %4s %9s | %17s %17s %7s | %17s %8s\n", "audio", "ctx", "words", "ours en",
              "whisper.cpp en", "ratio", "ours auto", "auto/en");
  std::vector<double> ratios_cpp, ratios_auto;
  for (const Clip& clip : clips) {
    std::vector<double> ours, cpp, automatic;
    size_t words_ours = 0, words_cpp = 0;
    bool same_text = true;
    for (int i = -2; i < runs; ++i) {
      for (int k = 0; k < 3; ++k) {
        const int which = (i + 2 + k) % 3;
        // Every run after a pause, as utterances come: ours sizes its threads by the cores left
        // free just before a run, which must not be the other side's run.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (which == 0) {
          const auto t = Clock::now();
          auto r = recogniser.transcribe(clip.samples, "en");
          const double ms = ms_since(t);
          if (!r) return std::fprintf(stderr, "transcribe failed: %s\n", r.error().c_str()), false;
          if (i >= 0) ours.push_back(ms);
          words_ours = word_count(r->text);
          if (baseline && i == 0) {
            auto b = baseline->run(clip.f32, clip.audio_ctx, "en");
            same_text = b && trimmed(b->text) == r->text;
          }
        } else if (which == 1 && baseline) {
          auto b = baseline->run(clip.f32, clip.audio_ctx, "en");
          if (!b) return std::fprintf(stderr, "the baseline failed\n"), false;
          if (i >= 0) cpp.push_back(b->ms);
          words_cpp = word_count(b->text);
        } else if (which == 2) {
          const auto t = Clock::now();
          auto r = recogniser.transcribe(clip.samples, "auto");
          const double ms = ms_since(t);
          if (!r) return std::fprintf(stderr, "transcribe failed: %s\n", r.error().c_str()), false;
          if (i >= 0) automatic.push_back(ms);
        }
      }
    }
    char words[32], cpp_ms[32], ratio[16];
    std::snprintf(words, sizeof words, "%zu/%s%s", words_ours,
                  baseline ? std::to_string(words_cpp).c_str() : "-",
                  baseline && !same_text ? "!" : "");
    std::snprintf(cpp_ms, sizeof cpp_ms, baseline ? "%.1f (%.1f)" : "-", median(cpp), minimum(cpp));
    std::snprintf(ratio, sizeof ratio, baseline ? "%.2f" : "-", median(ours) / median(cpp));
    std::printf("%4.1fs %4d %9s | %8.1f (%6.1f) %17s %7s | %8.1f (%6.1f) %8.2f\n", clip.seconds,
                clip.audio_ctx, words, median(ours), minimum(ours), cpp_ms, ratio,
                median(automatic), minimum(automatic), median(automatic) / median(ours));
    if (baseline) ratios_cpp.push_back(median(ours) / median(cpp));
    ratios_auto.push_back(median(automatic) / median(ours));
  }
  if (baseline) {
    std::printf("ratio ours/whisper.cpp, fixed language: %.2f to %.2f (goal <= 1.05)\n",
                minimum(ratios_cpp), *std::max_element(ratios_cpp.begin(), ratios_cpp.end()));
  } else {
    std::printf(
        "(no --baseline: run bench/audio/run_transcribe_bench.sh for whisper.cpp's side)\n");
  }
  std::printf("ratio auto/fixed, warm: %.2f to %.2f (goal <= 1.15)\n", minimum(ratios_auto),
              *std::max_element(ratios_auto.begin(), ratios_auto.end()));

  return true;
}

// Standard output into a file while it lives, so that the recogniser's log lines can be read
// back; the figures go to out(), the real standard output.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = dup(1);
    char path[] = "/tmp/transcribe-bench-XXXXXX";
    file_ = mkstemp(path);
    if (file_ >= 0) {
      unlink(path);
      dup2(file_, 1);
    }
    out_ = fdopen(dup(saved_), "w");
  }
  ~StdoutCapture() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    if (file_ >= 0) close(file_);
    std::fclose(out_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  FILE* out() { return out_; }

  // The count of the last "[asr] recognition threads: N" line so far, or 0.
  int threads() {
    std::fflush(stdout);
    std::string text;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(file_, buf, sizeof buf, at)) > 0; at += n) text.append(buf, n);
    const std::string mark = "[asr] recognition threads: ";
    const size_t last = text.rfind(mark);
    return last == std::string::npos ? 0 : std::atoi(text.c_str() + last + mark.size());
  }

 private:
  int saved_ = -1;
  int file_ = -1;
  FILE* out_ = nullptr;
};

std::string thread_counts(std::vector<int> counts) {
  std::sort(counts.begin(), counts.end());
  if (counts.empty()) return "-";
  return counts.front() == counts.back()
             ? std::to_string(counts.front())
             : std::to_string(counts.front()) + "-" + std::to_string(counts.back());
}

// Quiet and loaded rounds alternating (quiet first in even rounds), each run after 0.7 s in its
// round's state: ours and whisper.cpp's side on the same clip, model and language.
bool busy_machine(const fs::path& model, const Clip& clip, int rounds,
                  const std::string& baseline_program) {
  using namespace std::chrono_literals;
  const std::vector<int> allowed = velamor::bench::allowed_cpus();
  BusyLoops loops(velamor::bench::first_half(allowed));
  if (loops.cpus().empty()) {
    std::printf("\nbusy machine: needs at least two allowed cores\n");
    return true;
  }
  const int threads = velamor::whisper_thread_count();
  std::optional<Baseline> baseline;
  if (!baseline_program.empty()) {
    baseline.emplace(baseline_program, model, threads);
    if (!baseline->ready()) return false;
  }
  StdoutCapture capture;
  FILE* out = capture.out();
  auto loaded_model = velamor::load_whisper_recogniser(model);
  if (!loaded_model) return false;
  auto& recogniser = *loaded_model.value();
  recogniser.warm_up();
  if (baseline) (void)baseline->run(clip.f32, clip.audio_ctx, "en");

  std::fprintf(
      out,
      "\nbusy machine: %.1fs audio, busy loops on cores %s of the allowed %s (%ld usable), "
      "%d rounds, quiet and loaded alternating, each run after 0.7 s in its state; ms "
      "as median (min)\n",
      clip.seconds, velamor::bench::cpu_list(loops.cpus()).c_str(),
      velamor::bench::cpu_list(allowed).c_str(), velamor::usable_cores(), rounds);
  std::fflush(out);
  std::vector<double> ours[2], cpp[2];
  std::vector<int> ours_threads[2];
  size_t words[2] = {0, 0}, cpp_words[2] = {0, 0};
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const int mode = (r + k) % 2;  // 1: loaded
      auto result = loops.in_state(mode == 1, 700ms, [&] {
        const auto t = Clock::now();
        auto got = recogniser.transcribe(clip.samples, "en");
        ours[mode].push_back(ms_since(t));
        return got;
      });
      if (!result) return false;
      words[mode] = word_count(result->text);
      ours_threads[mode].push_back(capture.threads());
      if (baseline) {
        auto b = loops.in_state(mode == 1, 700ms,
                                [&] { return baseline->run(clip.f32, clip.audio_ctx, "en"); });
        if (!b) return false;
        cpp[mode].push_back(b->ms);
        cpp_words[mode] = word_count(b->text);
      }
    }
  }
  loops.stop();
  std::fprintf(out, "%-12s %17s %17s %8s %9s %8s\n", "", "quiet", "loaded", "ratio", "threads",
               "words");
  std::fprintf(out, "%-12s %8.1f (%6.1f) %8.1f (%6.1f) %8.2f %9s %8s\n", "ours", median(ours[0]),
               minimum(ours[0]), median(ours[1]), minimum(ours[1]),
               median(ours[1]) / median(ours[0]),
               (thread_counts(ours_threads[0]) + "/" + thread_counts(ours_threads[1])).c_str(),
               (std::to_string(words[0]) + "/" + std::to_string(words[1])).c_str());
  if (baseline) {
    std::fprintf(out, "%-12s %8.1f (%6.1f) %8.1f (%6.1f) %8.2f %9s %8s\n", "whisper.cpp",
                 median(cpp[0]), minimum(cpp[0]), median(cpp[1]), minimum(cpp[1]),
                 median(cpp[1]) / median(cpp[0]),
                 (std::to_string(threads) + "/" + std::to_string(threads)).c_str(),
                 (std::to_string(cpp_words[0]) + "/" + std::to_string(cpp_words[1])).c_str());
  }
  std::fprintf(out, "ratio ours loaded/quiet: %.2f (goal <= 2.5)\n",
               median(ours[1]) / median(ours[0]));
  if (baseline) {
    std::fprintf(out, "ratio ours/whisper.cpp: quiet %.2f (goal <= 1.05), loaded %.2f\n",
                 median(ours[0]) / median(cpp[0]), median(ours[1]) / median(cpp[1]));
  }
  std::fprintf(out, "load average at end: %s\n", load_average().c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  whisper_log_set([](enum ggml_log_level, const char*, void*) {}, nullptr);
  const fs::path data = VELAMOR_BENCH_DATA_DIR;
  const fs::path model = data / ("ggml-base-end" + std::to_string(WORDS) + ".bin");
  if (argc == 5 && std::string(argv[1]) == "--first-call") {
    return first_call_child(model, argv[2], argv[3], std::atoi(argv[4]));
  }
  int runs = 10, loads = 4, busy_rounds = 8;
  bool busy_only = false;
  std::string baseline_program;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--busy-only") {
      busy_only = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--loads") loads = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--busy-rounds") busy_rounds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--baseline") baseline_program = argv[i + 1];
    ++i;
  }

  fs::create_directories(data);
  if (!fs::exists(model)) {
    std::printf("generating %s ...\n", model.c_str());
    std::fflush(stdout);
    const std::string gen = std::string("/usr/bin/python3 '") + VELAMOR_SOURCE_DIR +
                            "/tests/tools/gen_whisper_model.py' --preset base --end-after " +
                            std::to_string(WORDS) + " --out '" + model.string() + "'";
    if (run(gen) != 0) return 1;
  }
  const fs::path speech = data / "speech.wav";
  if (!fs::exists(speech) &&
      run("espeak-ng -w '" + speech.string() +
          "' 'good morning everyone, the weekly meeting starts now, and the first topic is the "
          "budget for next year'") != 0) {
    return 1;
  }
  std::vector<Clip> clips;
  for (double s : {1.0, 2.2, 5.0}) {
    char name[32];
    std::snprintf(name, sizeof name, "speech-%.1fs.wav", s);
    const fs::path wav = data / name;
    if (!fs::exists(wav) &&
        run("sox -V1 '" + speech.string() + "' -r 16000 -c 1 -b 16 -e signed-integer '" +
            wav.string() + "' pad 0 6 trim 0 " + std::to_string(s)) != 0) {
      return 1;
    }
    Clip clip{s, fs::path(wav).replace_extension(".f32"), read_wav(wav), 0};
    clip.audio_ctx = velamor::audio_ctx_for(clip.samples.size());
    std::ofstream(clip.f32, std::ios::binary)
        .write(reinterpret_cast<const char*>(clip.samples.data()),
               static_cast<std::streamsize>(clip.samples.size() * sizeof(float)));
    clips.push_back(std::move(clip));
  }

  const int threads = velamor::whisper_thread_count();
  std::printf("model: %s (base shapes, f16, random weights; %d words, then end-of-text)\n",
              model.filename().c_str(), WORDS);
  std::printf("threads: %d (%ld usable cores); load average at start: %s\n", threads,
              velamor::usable_cores(), load_average().c_str());

  if (busy_only) return busy_machine(model, clips[1], busy_rounds, baseline_program) ? 0 : 1;
  if (!steady_state(model, clips, threads, runs, baseline_program)) return 1;

  // First call after a load: one fresh process per sample, fixed and "auto" alternating.
  const Clip& clip = clips.front();
  std::printf(
      "\nfirst call after loading, %.1fs audio, %d fresh processes per language; ms as "
      "median (min)\n",
      clip.seconds, loads);
  std::printf("%-5s %17s %17s %17s %11s\n", "lang", "load", "first call", "warm call",
              "first/warm");
  std::vector<double> load_ms[2], first_ms[2], warm_ms[2];
  const char* languages[2] = {"en", "auto"};
  for (int i = 0; i < loads; ++i) {
    for (int k = 0; k < 2; ++k) {
      const int l = (i + k) % 2;
      const std::string out =
          capture("'/proc/" + std::to_string(getpid()) + "/exe' --first-call '" +
                  clip.f32.string() + "' " + languages[l] + " 3");
      // The last line holds the figures; the load writes its log line before them.
      const size_t last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
      const std::string figures = last == std::string::npos ? out : out.substr(last + 1);
      double a = 0, b = 0, c = 0;
      if (std::sscanf(figures.c_str(), "%lf %lf %lf", &a, &b, &c) != 3) {
        std::fprintf(stderr, "first-call child failed: %s\n", out.c_str());
        return 1;
      }
      load_ms[l].push_back(a);
      first_ms[l].push_back(b);
      warm_ms[l].push_back(c);
    }
  }
  for (int l = 0; l < 2; ++l) {
    std::printf("%-5s %8.1f (%6.1f) %8.1f (%6.1f) %8.1f (%6.1f) %11.2f\n", languages[l],
                median(load_ms[l]), minimum(load_ms[l]), median(first_ms[l]), minimum(first_ms[l]),
                median(warm_ms[l]), minimum(warm_ms[l]), median(first_ms[l]) / median(warm_ms[l]));
  }
  std::printf("ratio first/warm, fixed language: %.2f (goal <= 1.5)\n",
              median(first_ms[0]) / median(warm_ms[0]));
  std::printf("ratio auto/fixed, first call: %.2f (goal <= 1.15)\n",
              median(first_ms[1]) / median(first_ms[0]));
  std::printf("load average at end: %s\n", load_average().c_str());
  if (!busy_machine(model, clips[1], busy_rounds, baseline_program)) {
    std::fprintf(stderr, "the busy-machine runs failed\n");
    return 1;
  }
  return 0;
}
