// One loaded Marian (opus-mt) model: its tokenizer, the encoder and merged-decoder sessions
// each behind its own mutex, and six numbers from config.json.
//
// A TranslationModel never changes after loading and is shared by reference counting between
// the model cache and the translations decoding with it: any number of threads may read it at
// once (the tokenizer is only read); each session is run by one thread at a time through its
// mutex. The two mutexes are independent of each other and of any cache lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"
#include "marian/model_files.h"
#include "marian/onnx_session.h"
#include "marian/poison_mutex.h"
#include "tokenizer/tokenizer.h"

namespace velamor {

// An inference session with the mutex that serialises its runs.
struct GuardedSession {
  explicit GuardedSession(OnnxSession s) : session(std::move(s)) {}
  OnnxSession session;
  mutable PoisonMutex mutex;
};

struct TranslationModel {
  TranslationModel(Tokenizer t, OnnxSession encoder_session, OnnxSession decoder_session,
                   const MarianConfig& config);

  Tokenizer tokenizer;
  GuardedSession encoder;
  GuardedSession decoder;
  // Ids and counts as the decoder uses them: unsigned (negative config values wrap around).
  uint64_t pad_token_id;
  uint64_t eos_token_id;
  uint64_t decoder_start_token_id;
  uint64_t decoder_layers;
  uint64_t num_heads;  // decoder_attention_heads
  uint64_t head_dim;   // d_model / max(num_heads, 1)
};

// The tokenizer of a tokenizer.json file's bytes: read as JSON, its normalizer repaired,
// written back and built. The JSON reader's or the tokenizer's error text on failure.
// Safe from any thread.
Result<Tokenizer> tokenizer_from_file_bytes(const std::string& bytes);

// Loads the model directory's config.json, tokenizer.json (normalizer repaired),
// encoder_model_int8.onnx and decoder_model_merged_int8.onnx. Returns the error text of the
// first failure (I/O, JSON, tokenizer or runtime) unchanged; nothing is kept or logged then.
// Safe from any thread; the model cache serialises loads.
Result<std::shared_ptr<const TranslationModel>> load_translation_model(
    const std::filesystem::path& dir);

}  // namespace velamor
