// Ggml Whisper model files written by tests/tools/gen_whisper_model.py into the build tree, each
// once per build (under a file lock, so that test binaries running in parallel share it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velamor::testing {

struct WhisperModelSpec {
  std::string preset = "test";   // test, mini, tiny, base, turbo (see the generator)
  std::string ftype = "f16";     // f16, f32, q5_0, q8_0
  bool zero_weights = false;     // --fill zeros: no random numbers, for files never run
  std::optional<uint64_t> size;  // exact size, reached by padding the vocabulary
  // --language: what detection settles on, with words that depend on the prompt's language
  std::string language = "en";
  // --tokens: only the first N byte tokens in the vocabulary (below 221 the " " token is gone)
  std::optional<int> tokens;
  // --end-after: every run decodes this many words and then ends
  std::optional<int> end_after;
};

// The file for `spec`, generated on first use.
std::filesystem::path generated_whisper_model(const WhisperModelSpec& spec = {});

// Runs `generate` unless `path` exists, under a lock shared by all test processes; throws when
// the file is still missing afterwards.
void generate_once(const std::filesystem::path& path, const std::function<void()>& generate);

}  // namespace velamor::testing
