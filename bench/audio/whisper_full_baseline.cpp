// The other side of transcribe_bench: whisper_full as whisper-cli runs it with
// `-t T -l LANG -nt -bo 1 -bs 1 -nf -nfa -sns -mc 0 -ac CTX`, linked against whisper.cpp's own
// default build (bench/audio/run_transcribe_bench.sh builds both). It loads the model once and
// then serves runs, so that both sides are timed warm and their runs can alternate.
//
//   whisper_full_baseline MODEL THREADS
//   stdin, one request per line:  SAMPLES_F32_FILE AUDIO_CTX LANGUAGE
//   stdout, one answer per line:  MILLISECONDS<TAB>TEXT     (or "error <code>")
//
// Only whisper.h is used: this file must build against any whisper.cpp 1.9 install.
#include <whisper.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<float> read_samples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// The parameter record of whisper-cli's main() for the flags above.
whisper_full_params cli_params(int threads, int audio_ctx, const std::string& language) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.strategy = WHISPER_SAMPLING_GREEDY;  // -bs 1
  p.print_realtime = false;
  p.print_progress = false;
  p.print_timestamps = false;  // -nt
  p.print_special = false;
  p.translate = false;
  p.language = language.c_str();
  p.detect_language = false;
  p.n_threads = threads;
  p.n_max_text_ctx = 0;  // -mc 0
  p.offset_ms = 0;
  p.duration_ms = 0;
  p.token_timestamps = false;
  p.thold_pt = 0.01f;
  p.max_len = 0;
  p.split_on_word = false;
  p.audio_ctx = audio_ctx;  // -ac
  p.debug_mode = false;
  p.tdrz_enable = false;
  p.suppress_regex = nullptr;
  p.initial_prompt = "";
  p.carry_initial_prompt = false;
  p.greedy.best_of = 1;         // -bo 1
  p.beam_search.beam_size = 1;  // -bs 1
  p.temperature_inc = 0.0f;     // -nf
  p.temperature = 0.0f;
  p.entropy_thold = 2.40f;
  p.logprob_thold = -1.00f;
  p.no_speech_thold = 0.6f;
  p.no_timestamps = true;  // -nt
  p.suppress_nst = true;   // -sns
  p.vad = false;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODEL THREADS\n", argv[0]);
    return 2;
  }
  const int threads = std::atoi(argv[2]);
  whisper_log_set([](enum ggml_log_level, const char*, void*) {}, nullptr);

  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = true;  // whisper-cli's default; this build has no GPU backend
  cparams.gpu_device = 0;
  cparams.flash_attn = false;  // -nfa
  whisper_context* ctx = whisper_init_from_file_with_params(argv[1], cparams);
  if (!ctx) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream request(line);
    std::string file, language;
    int audio_ctx = 0;
    if (!(request >> file >> audio_ctx >> language)) break;
    const std::vector<float> samples = read_samples(file);
    const whisper_full_params params = cli_params(threads, audio_ctx, language);

    const auto start = std::chrono::steady_clock::now();
    const int code = whisper_full(ctx, params, samples.data(), static_cast<int>(samples.size()));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (code != 0) {
      std::printf("error %d\n", code);
    } else {
      std::string text;
      for (int i = 0; i < whisper_full_n_segments(ctx); ++i)
        text += whisper_full_get_segment_text(ctx, i);
      std::printf("%.3f\t%s\n", ms, text.c_str());
    }
    std::fflush(stdout);
  }
  whisper_free(ctx);
  return 0;
}
