// Decoding speed of marian_generate on a model with the real opus-mt dimensions (d_model 512,
// 6 + 6 layers, 8 heads, 65,001 pieces, int8 weights) and random weights, so every call runs to
// its step bound. Prints tokens per second and the share of time spent outside ONNX Runtime's
// Run calls (tensor set-up, cache hand-over, selection, tokenizer).
//
//   marian_decode_bench [repetitions]       (VELA_ORT_THREADS and VELA_ORT_SPIN apply)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_model.h"
#include "marian/generate.h"
#include "marian/onnx_session.h"
#include "marian/translation_model.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A text of `words` pieces of the generated vocabulary (each "wN" is one piece).
std::string text_of(int words) {
  std::string text;
  for (int i = 0; i < words; ++i) {
    if (i > 0) text += ' ';
    text += "w" + std::to_string(100 + 37 * i);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::optional<fs::path> dir = velamor::bench::bench_model_dir();
  if (!dir) return 1;
  const auto load_start = Clock::now();
  auto model = velamor::load_translation_model(*dir);
  if (!model) {
    std::fprintf(stderr, "load failed: %s\n", model.error().c_str());
    return 1;
  }
  std::printf("model: d_model 512, %llu decoder layers, %llu heads, vocabulary %zu\n",
              static_cast<unsigned long long>((*model)->decoder_layers),
              static_cast<unsigned long long>((*model)->num_heads),
              (*model)->tokenizer.vocab_size());
  std::printf("load: %.0f ms; intra-op threads %d, spinning %s\n", ms(Clock::now() - load_start),
              velamor::ort_intra_op_threads(), velamor::ort_intra_op_spinning().c_str());
  std::printf("%8s %8s %8s %10s %10s %9s %9s %10s\n", "in_ids", "steps", "calls", "total_ms",
              "ms/step", "tok/s", "encoder", "outside");

  // Warm-up: first runs allocate and prepack.
  (void)velamor::marian_generate(**model, text_of(4));

  for (int words : {7, 23, 55}) {
    velamor::GenerateStats stats;
    for (int r = 0; r < repetitions; ++r) {
      auto out = velamor::marian_generate(**model, text_of(words), &stats);
      if (!out) {
        std::fprintf(stderr, "decoding failed: %s\n", out.error().c_str());
        return 1;
      }
    }
    const double total = ms(stats.total);
    const double outside = total - ms(stats.encoder_run) - ms(stats.decoder_run);
    const double steps = static_cast<double>(stats.decoder_runs);
    std::printf("%8d %8.0f %8d %10.1f %10.2f %9.1f %8.1f%% %9.2f%%\n", words + 1,
                steps / repetitions, repetitions, total, total / steps, steps / (total / 1000.0),
                100.0 * ms(stats.encoder_run) / total, 100.0 * outside / total);
  }
  return 0;
}
