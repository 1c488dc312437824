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

// Asked while a transcription runs; true abandons it.
using StopCheck = std::function<bool()>;

// The error of a transcription that its stop check abandoned.
inline constexpr const char* RECOGNITION_STOPPED_ERROR = "recognition stopped";

class Recogniser {
 public:
  virtual ~Recogniser() = default;
  // Recognises `samples` (16 kHz mono, possibly none) in `language` ("auto" detects it). `stop`
  // (may be empty) is asked now and then on the calling thread; once it says true the call ends
  // with RECOGNITION_STOPPED_ERROR. Called from one thread at a time. Throws std::exception when
  // the model turns out to be unusable (the engine throws on some files it loaded).
  virtual Result<Recognition> transcribe(std::span<const float> samples,
                                         const std::string& language, const StopCheck& stop) = 0;
  Result<Recognition> transcribe(std::span<const float> samples, const std::string& language) {
    return transcribe(samples, language, StopCheck());
  }
  // Sets up what the first utterance would otherwise wait for; the first run of a freshly loaded
  // model. May throw as transcribe does.
  virtual void warm_up() {}
};

// Loads a recogniser from a model file; the error text says why it could not. May throw as
// transcribe does.
using RecogniserLoader =
    std::function<Result<std::unique_ptr<Recogniser>>(const std::filesystem::path&)>;

}  // namespace velamor
