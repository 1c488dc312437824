// The model hub of the end-to-end test: the download tests' model host on two loopback listeners
// (0 plays the mirror, 1 the main hub), serving generated model files under the hub's paths.
// Not thread-safe; one object per test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "store/store_test_support.h"

namespace velamor::testing {

// One served file.
struct HubRoute {
  std::string path;  // "/tarvenko/whisper.cpp/resolve/main/ggml-base.bin"
  std::filesystem::path file;
  int piece = 65536;  // bytes per write
  int delay_ms = 0;   // pause between two writes
  std::string content_type = "application/octet-stream";
};

// One request the hub saw.
struct HubRequest {
  int listener = 0;
  std::string path;
  int status = 0;
  uint64_t sent = 0;
  bool done = false;
};

class Hub {
 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  bool running() const { return host_.running(); }
  std::string mirror() const { return host_.origin(0); }
  std::string main_host() const { return host_.origin(1); }

  // Replaces the routes; both listeners answer each route, every other path gets 404.
  void serve(const std::vector<HubRoute>& routes);
  // Requests whose path starts with `prefix` wait until it is released.
  void hold(const std::string& prefix) { host_.hold(prefix); }
  void release(const std::string& prefix) { host_.release(prefix); }
  std::vector<HubRequest> requests();
  void forget_requests() { host_.clear_log(); }

 private:
  ModelHost host_{2};
};

// The hub's path of a speech model file and of a translation model's remote file.
std::string speech_model_path(const std::string& file_name);
std::string translation_model_path(const std::string& pair, const std::string& remote);

// The four remote paths of a translation model with their local names, in download order.
struct TranslationFile {
  const char* remote;
  const char* local;
};
inline constexpr TranslationFile TRANSLATION_FILES[] = {
    {"onnx/encoder_model_int8.onnx", "encoder_model_int8.onnx"},
    {"onnx/decoder_model_merged_int8.onnx", "decoder_model_merged_int8.onnx"},
    {"tokenizer.json", "tokenizer.json"},
    {"config.json", "config.json"},
};

// Routes serving `model_dir` (a generated Marian directory) as the model of each pair.
std::vector<HubRoute> translation_routes(const std::vector<std::string>& pairs,
                                         const std::filesystem::path& model_dir);

}  // namespace velamor::testing
