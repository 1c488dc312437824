// Translation speed on a model with the real opus-mt dimensions (d_model 512, 6 + 6 layers,
// 8 heads, 65,001 pieces, int8 weights) and random weights, so every call runs to its step bound.
//
//   first translation  a fresh process per sample: the runtime environment, the load of both
//                      sessions and the first marian_generate ("after start"), then the model
//                      dropped and loaded again in the same process ("after the idle unload").
//                      The first process works on a fresh copy of the four model files, as a
//                      download leaves them; the others on that same copy afterwards.
//   decoding           marian_generate beside a bare ONNX Runtime loop on the same sessions
//                      (same inputs, same number of decoder steps, plain argmax), runs
//                      alternating; prints the ratio and the share outside the Run calls.
//
//   busy machine       busy processes pinned on half the cores this process may use, on and
//                      off in alternating rounds: marian_generate and the bare loop each run
//                      after 0.7 s in the round's state; prints quiet and loaded times, ratios.
//
//   marian_decode_bench [repetitions] [starts] [busy rounds]
//                      (VELA_ORT_THREADS and VELA_ORT_SPIN apply; pinned with taskset, the
//                      cores are those given: taskset -c 0-3 ... puts the loops on 0 and 1)
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "bench_model.h"
#include "busy_loops.h"
#include "marian/decoding_rules.h"
#include "marian/generate.h"
#include "marian/loaded_model.h"
#include "marian/model_files.h"
#include "marian/onnx_session.h"
#include "marian/ort_api.h"
#include "marian/translation_model.h"

namespace {

namespace fs = std::filesystem;
using velamor::TranslationModel;
using velamor::bench::Clock;
using velamor::bench::load_average;
using velamor::bench::median;
using velamor::bench::minimum;
using velamor::bench::ms_since;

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

// --- the bare loop -----------------------------------------------------------------------------

struct Value {
  OrtValue* v = nullptr;
  Value() = default;
  explicit Value(OrtValue* value) : v(value) {}
  Value(Value&& o) noexcept : v(o.v) { o.v = nullptr; }
  Value& operator=(Value&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  ~Value() {
    if (v) velamor::ort::api().ReleaseValue(v);
  }
};

void check(OrtStatus* status) {
  if (status == nullptr) return;
  std::fprintf(stderr, "runtime: %s\n", velamor::ort::api().GetErrorMessage(status));
  std::exit(1);
}

Value tensor(void* data, size_t bytes, std::vector<int64_t> shape, ONNXTensorElementDataType t) {
  OrtValue* v = nullptr;
  check(velamor::ort::api().CreateTensorWithDataAsOrtValue(velamor::ort::cpu_memory(), data, bytes,
                                                           shape.data(), shape.size(), t, &v));
  return Value(v);
}

// Greedy decoding written straight against the C API: the encoder once, then `steps` decoder
// runs, feeding the presents back by name and taking the argmax of the last logits.
void bare_loop(const TranslationModel& model, const std::vector<int64_t>& ids, uint64_t steps) {
  const OrtApi& a = velamor::ort::api();
  const int64_t n = static_cast<int64_t>(ids.size());
  std::vector<int64_t> input = ids, mask(ids.size(), 1);
  Value in_ids = tensor(input.data(), n * 8, {1, n}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  Value in_mask = tensor(mask.data(), n * 8, {1, n}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  const char* enc_in[] = {"input_ids", "attention_mask"};
  const OrtValue* enc_vals[] = {in_ids.v, in_mask.v};
  const char* enc_out[] = {"last_hidden_state"};
  OrtValue* hidden_raw = nullptr;
  check(
      a.Run(model.encoder.session.handle(), nullptr, enc_in, enc_vals, 2, enc_out, 1, &hidden_raw));
  Value hidden(hidden_raw);

  const auto& out_names = model.decoder.session.output_names();
  std::vector<const char*> out_c;
  for (const auto& s : out_names) out_c.push_back(s.c_str());
  const uint64_t layers = model.decoder_layers;
  // Past names in input order (decoder key, value per layer, then encoder), and for each the
  // index of the present output that feeds it.
  std::vector<std::string> past_names;
  std::vector<size_t> present_index;
  for (const char* part : {"decoder", "encoder"}) {
    for (uint64_t j = 0; j < layers; ++j) {
      for (const char* kind : {"key", "value"}) {
        past_names.push_back("past_key_values." + std::to_string(j) + "." + part + "." + kind);
        const std::string present = "present." + std::to_string(j) + "." + part + "." + kind;
        present_index.push_back(static_cast<size_t>(
            std::find(out_names.begin(), out_names.end(), present) - out_names.begin()));
      }
    }
  }
  const size_t logits_index = static_cast<size_t>(
      std::find(out_names.begin(), out_names.end(), "logits") - out_names.begin());
  std::vector<Value> past;
  for (size_t i = 0; i < past_names.size(); ++i) {
    past.push_back(
        tensor(nullptr, 0,
               {1, static_cast<int64_t>(model.num_heads), 0, static_cast<int64_t>(model.head_dim)},
               ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
  }

  int64_t token = static_cast<int64_t>(model.decoder_start_token_id);
  for (uint64_t step = 0; step < steps; ++step) {
    uint8_t use_cache = step > 0 ? 1 : 0;
    Value m = tensor(mask.data(), n * 8, {1, n}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    Value t = tensor(&token, 8, {1, 1}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    Value u = tensor(&use_cache, 1, {1}, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL);
    std::vector<const char*> names = {"encoder_attention_mask", "input_ids",
                                      "encoder_hidden_states", "use_cache_branch"};
    std::vector<const OrtValue*> values = {m.v, t.v, hidden.v, u.v};
    for (size_t i = 0; i < past.size(); ++i) {
      names.push_back(past_names[i].c_str());
      values.push_back(past[i].v);
    }
    std::vector<OrtValue*> raw(out_c.size(), nullptr);
    check(a.Run(model.decoder.session.handle(), nullptr, names.data(), values.data(), names.size(),
                out_c.data(), out_c.size(), raw.data()));
    std::vector<Value> outs;
    for (OrtValue* v : raw) outs.emplace_back(v);

    OrtTensorTypeAndShapeInfo* info = nullptr;
    check(a.GetTensorTypeAndShape(outs[logits_index].v, &info));
    size_t count = 0, dims = 0;
    check(a.GetTensorShapeElementCount(info, &count));
    check(a.GetDimensionsCount(info, &dims));
    std::vector<int64_t> shape(dims);
    check(a.GetDimensions(info, shape.data(), dims));
    a.ReleaseTensorTypeAndShapeInfo(info);
    float* logits = nullptr;
    check(a.GetTensorMutableData(outs[logits_index].v, reinterpret_cast<void**>(&logits)));
    const size_t vocab = static_cast<size_t>(shape.back());
    const float* last = logits + (count - vocab);
    token = std::max_element(last, last + vocab) - last;

    const size_t decoder_caches = 2 * layers;
    for (size_t i = 0; i < past.size(); ++i) {
      if (i < decoder_caches || step == 0) past[i] = std::move(outs[present_index[i]]);
    }
  }
}

// --- first translation ---------------------------------------------------------------------------

// CPU time of this process so far, in ms.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Child mode: the steps of a first load, each timed (wall and CPU), then the first call. The
// steps are those of load_translation_model, called one by one.
int load_steps_child(const fs::path& dir) {
  std::vector<std::pair<const char*, std::pair<double, double>>> steps;
  auto wall = Clock::now();
  double cpu = cpu_ms();
  auto lap = [&](const char* name) {
    steps.push_back({name, {ms_since(wall), cpu_ms() - cpu}});
    wall = Clock::now();
    cpu = cpu_ms();
  };
  auto config = velamor::read_file_bytes(dir / "config.json");
  auto tokenizer_bytes = velamor::read_file_bytes(dir / "tokenizer.json");
  if (!config || !tokenizer_bytes) return 1;
  auto document = velamor::parse_json_document(*tokenizer_bytes);
  if (!document) return 1;
  velamor::repair_tokenizer_normalizer(document.value());
  auto tokenizer = velamor::Tokenizer::from_json(document->dump());
  if (!tokenizer) return 1;
  lap("tokenizer");
  if (!velamor::ort::environment()) return 1;
  lap("environment");
  auto encoder = velamor::create_onnx_session(dir / "encoder_model_int8.onnx");
  if (!encoder) return 1;
  lap("encoder session");
  auto decoder = velamor::create_onnx_session(dir / "decoder_model_merged_int8.onnx");
  if (!decoder) return 1;
  lap("decoder session");
  auto model = velamor::load_translation_model(dir);  // the same again, for the first call
  if (!model) return 1;
  wall = Clock::now();
  cpu = cpu_ms();
  if (!velamor::marian_generate(**model, text_of(7))) return 1;
  lap("first call");
  for (const auto& [name, t] : steps) std::printf("%s=%.3f,%.3f\n", name, t.first, t.second);
  return 0;
}

// Child mode: the first translation of a process, then again after dropping the model.
int first_translation_child(const fs::path& dir) {
  double load[2] = {0, 0}, first[2] = {0, 0};
  std::string text;
  for (int round = 0; round < 2; ++round) {
    auto t = Clock::now();
    auto model = velamor::load_translation_model(dir);
    load[round] = ms_since(t);
    if (!model) {
      std::fprintf(stderr, "load failed: %s\n", model.error().c_str());
      return 1;
    }
    t = Clock::now();
    auto out = velamor::marian_generate(**model, text_of(7));
    first[round] = ms_since(t);
    if (!out) return 1;
    text = *out;
  }
  // The output (random tokens) goes out hashed: every process must give the same.
  std::printf("%.3f %.3f %.3f %.3f %zx\n", load[0], first[0], load[1], first[1],
              std::hash<std::string>{}(text));
  return 0;
}

struct Start {
  double load, first, reload, refirst;
  unsigned long long output;
};

bool run_child(const fs::path& dir, Start& s) {
  const std::string command =
      "'/proc/" + std::to_string(getpid()) + "/exe' --first-translation '" + dir.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const bool ok = pclose(pipe) == 0;
  const size_t last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  const std::string figures = last == std::string::npos ? out : out.substr(last + 1);
  return ok && std::sscanf(figures.c_str(), "%lf %lf %lf %lf %llx", &s.load, &s.first, &s.reload,
                           &s.refirst, &s.output) == 5;
}

bool first_translations(const fs::path& model_dir, int starts) {
  // A fresh copy of the four files, as a download leaves them.
  const fs::path dir =
      fs::path(VELAMOR_MARIAN_BENCH_MODELS).parent_path() / "fresh" / "opus-mt-en-de";
  fs::remove_all(dir.parent_path());
  fs::create_directories(dir);
  for (const char* f : {"config.json", "tokenizer.json", "encoder_model_int8.onnx",
                        "decoder_model_merged_int8.onnx"}) {
    fs::copy_file(model_dir / f, dir / f);
  }
  Start fresh{};
  if (!run_child(dir, fresh)) return false;
  std::vector<double> load, first, total, reload, refirst, retotal;
  for (int i = 0; i < starts; ++i) {
    Start s{};
    if (!run_child(dir, s)) return false;
    if (s.output != fresh.output) {
      std::fprintf(stderr, "a later start translated otherwise than the first\n");
      return false;
    }
    load.push_back(s.load);
    first.push_back(s.first);
    total.push_back(s.load + s.first);
    reload.push_back(s.reload);
    refirst.push_back(s.refirst);
    retotal.push_back(s.reload + s.refirst);
  }
  std::printf(
      "\nfirst translation (load + first marian_generate of 8 ids), ms as median (min) "
      "of %d fresh processes\n",
      starts);
  std::printf("%-34s %16s %16s %16s\n", "", "load", "first call", "total");
  std::printf("%-34s %16.1f %16.1f %16.1f\n", "first start on a fresh download", fresh.load,
              fresh.first, fresh.load + fresh.first);
  std::printf("%-34s %7.1f (%6.1f) %7.1f (%6.1f) %7.1f (%6.1f)\n", "after start", median(load),
              minimum(load), median(first), minimum(first), median(total), minimum(total));
  std::printf("%-34s %7.1f (%6.1f) %7.1f (%6.1f) %7.1f (%6.1f)\n", "after the idle unload (reload)",
              median(reload), minimum(reload), median(refirst), minimum(refirst), median(retotal),
              minimum(retotal));
  std::printf(
      "first translation after start: %.0f ms (goal <= 800); after the idle unload: %.0f ms\n",
      median(total), median(retotal));

  // What each step of a first load costs, wall and CPU time.
  std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> steps;
  std::vector<std::string> order;
  for (int i = 0; i < starts; ++i) {
    const std::string command =
        "'/proc/" + std::to_string(getpid()) + "/exe' --load-steps '" + dir.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    char line[256];
    while (fgets(line, sizeof line, pipe)) {
      char name[64];
      double w = 0, c = 0;
      if (std::sscanf(line, "%63[^=]=%lf,%lf", name, &w, &c) != 3) continue;
      if (!steps.count(name)) order.push_back(name);
      steps[name].first.push_back(w);
      steps[name].second.push_back(c);
    }
    if (pclose(pipe) != 0) return false;
  }
  std::printf("\nsteps of a first load after start, ms as median of %d fresh processes\n", starts);
  std::printf("%-18s %10s %10s\n", "step", "wall", "cpu");
  for (const std::string& name : order) {
    std::printf("%-18s %10.1f %10.1f\n", name.c_str(), median(steps[name].first),
                median(steps[name].second));
  }
  fs::remove_all(dir.parent_path());
  return true;
}

// Quiet and loaded rounds alternating (quiet first in even rounds), each run after 0.7 s in its
// round's state: marian_generate and the bare loop on the same text and number of steps.
bool busy_machine(const TranslationModel& m, int rounds) {
  using namespace std::chrono_literals;
  const std::vector<int> allowed = velamor::bench::allowed_cpus();
  velamor::bench::BusyLoops loops(velamor::bench::first_half(allowed));
  if (loops.cpus().empty()) {
    std::printf("\nbusy machine: needs at least two allowed cores\n");
    return true;
  }
  const std::string text = text_of(23);
  auto encoded = m.tokenizer.encode(text, true);
  if (!encoded) return false;
  const std::vector<int64_t> ids(encoded->begin(), encoded->end());
  const uint64_t steps = velamor::max_decoder_runs(ids.size());
  std::printf(
      "\nbusy machine: %zu input ids, %llu steps, busy loops on cores %s of the allowed %s, %d "
      "rounds, quiet and loaded alternating, each run after 0.7 s in its state; ms as median "
      "(min)\n",
      ids.size(), static_cast<unsigned long long>(steps),
      velamor::bench::cpu_list(loops.cpus()).c_str(), velamor::bench::cpu_list(allowed).c_str(),
      rounds);
  std::vector<double> ours[2], bare[2];
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const int mode = (r + k) % 2;  // 1: loaded
      const bool ok = loops.in_state(mode == 1, 700ms, [&] {
        const auto t = Clock::now();
        const bool done = velamor::marian_generate(m, text).ok();
        ours[mode].push_back(ms_since(t));
        return done;
      });
      if (!ok) return false;
      loops.in_state(mode == 1, 700ms, [&] {
        const auto t = Clock::now();
        bare_loop(m, ids, steps);
        bare[mode].push_back(ms_since(t));
        return true;
      });
    }
  }
  loops.stop();
  std::printf("%-16s %17s %17s %8s\n", "", "quiet", "loaded", "ratio");
  std::printf("%-16s %8.1f (%6.1f) %8.1f (%6.1f) %8.2f\n", "marian_generate", median(ours[0]),
              minimum(ours[0]), median(ours[1]), minimum(ours[1]),
              median(ours[1]) / median(ours[0]));
  std::printf("%-16s %8.1f (%6.1f) %8.1f (%6.1f) %8.2f\n", "bare loop", median(bare[0]),
              minimum(bare[0]), median(bare[1]), minimum(bare[1]),
              median(bare[1]) / median(bare[0]));
  std::printf("ratio marian_generate loaded/quiet: %.2f (goal <= 1.5)\n",
              median(ours[1]) / median(ours[0]));
  std::printf("ratio marian_generate/bare loop: quiet %.2f, loaded %.2f\n",
              median(ours[0]) / median(bare[0]), median(ours[1]) / median(bare[1]));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--first-translation") {
    return first_translation_child(argv[2]);
  }
  if (argc == 3 && std::string(argv[1]) == "--load-steps") return load_steps_child(argv[2]);
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int starts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const int busy_rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
  const std::optional<fs::path> model_dir = velamor::bench::bench_model_dir();
  if (!model_dir) return 1;
  std::printf("intra-op threads %d, spinning %s; load average at start: %s\n",
              velamor::ort_intra_op_threads(), velamor::ort_intra_op_spinning().c_str(),
              load_average().c_str());
  if (!first_translations(*model_dir, starts)) {
    std::fprintf(stderr, "a first-translation process failed\n");
    return 1;
  }

  auto model = velamor::load_translation_model(*model_dir);
  if (!model) {
    std::fprintf(stderr, "load failed: %s\n", model.error().c_str());
    return 1;
  }
  const TranslationModel& m = **model;
  std::printf(
      "\ndecoding: d_model 512, %llu decoder layers, %llu heads, vocabulary %zu; %d "
      "alternating runs per side\n",
      static_cast<unsigned long long>(m.decoder_layers),
      static_cast<unsigned long long>(m.num_heads), m.tokenizer.vocab_size(), repetitions);
  std::printf("%7s %6s | %12s %12s %9s %9s | %12s %7s\n", "in_ids", "steps", "ours ms", "ms/step",
              "encoder", "outside", "bare ms", "ratio");

  // Warm-up: first runs allocate and prepack.
  (void)velamor::marian_generate(m, text_of(4));
  std::vector<double> ratios;
  for (int words : {7, 23, 55}) {
    const std::string text = text_of(words);
    auto encoded = m.tokenizer.encode(text, true);
    if (!encoded) return 1;
    const std::vector<int64_t> ids(encoded->begin(), encoded->end());
    velamor::GenerateStats stats;
    std::vector<double> ours, bare;
    uint64_t steps = velamor::max_decoder_runs(ids.size());
    bare_loop(m, ids, steps);  // warm-up of this length
    for (int r = 0; r < repetitions; ++r) {
      for (int k = 0; k < 2; ++k) {
        if ((r + k) % 2 == 0) {
          const auto before = stats.total;
          auto out = velamor::marian_generate(m, text, &stats);
          if (!out) {
            std::fprintf(stderr, "decoding failed: %s\n", out.error().c_str());
            return 1;
          }
          ours.push_back(ms(stats.total - before));
        } else {
          const auto t = Clock::now();
          bare_loop(m, ids, steps);
          bare.push_back(ms_since(t));
        }
      }
    }
    const double total = ms(stats.total);
    const double outside = total - ms(stats.encoder_run) - ms(stats.decoder_run);
    const double per_call_steps = static_cast<double>(stats.decoder_runs) / repetitions;
    if (per_call_steps != static_cast<double>(steps)) {
      std::fprintf(stderr, "the model ended early: %.0f steps of %llu\n", per_call_steps,
                   static_cast<unsigned long long>(steps));
      return 1;
    }
    const double ratio = median(ours) / median(bare);
    ratios.push_back(ratio);
    std::printf("%7zu %6llu | %12.1f %12.2f %8.1f%% %8.2f%% | %12.1f %7.2f\n", ids.size(),
                static_cast<unsigned long long>(steps), median(ours), median(ours) / steps,
                100.0 * ms(stats.encoder_run) / total, 100.0 * outside / total, median(bare),
                ratio);
  }
  std::printf("ratio marian_generate/bare loop: %.2f to %.2f\n", minimum(ratios),
              *std::max_element(ratios.begin(), ratios.end()));
  std::printf("load average: %s\n", load_average().c_str());
  if (!busy_machine(m, busy_rounds)) {
    std::fprintf(stderr, "the busy-machine runs failed\n");
    return 1;
  }
  std::printf("load average at end: %s\n", load_average().c_str());
  return 0;
}
