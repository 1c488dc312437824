// What the recognition worker needs of a speech recogniser: one call that turns 16 kHz mono
// samples into text and a language. The whisper.cpp recogniser implements it; tests script it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/result.h"

namespace velamor {

struct Recognition {
  std::string text;      // trimmed, filtered; may be empty
  std::string language;  // a short language code, or "auto"
};

class Recogniser {
 public:
  virtual ~Recogniser() = default;
  // Recognises `samples` (16 kHz mono, possibly none) in `language` ("auto" detects it).
  // Called from one thread at a time.
  virtual Result<Recognition> transcribe(std::span<const float> samples,
                                         const std::string& language) = 0;
};

// Loads a recogniser from a model file; the error text says why it could not.
using RecogniserLoader =
    std::function<Result<std::unique_ptr<Recogniser>>(const std::filesystem::path&)>;

}  // namespace velamor
