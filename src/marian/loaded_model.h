// What a loaded Marian (opus-mt) model holds: its tokenizer, the encoder and merged-decoder
// sessions each behind its own mutex, and seven numbers from config.json.
//
// Internal to src/marian (and its tests): outside the engine a model is only the opaque
// TranslationModel of marian/translation_model.h.
//
// A TranslationModel never changes after loading and is shared by reference counting between
// the model cache and the translations decoding with it: any number of threads may read it at
// once (the tokenizer is only read); each session is run by one thread at a time through its
// mutex. The two mutexes are independent of each other and of any cache lock.
#pragma once

#include <cstdint>

#include "marian/model_files.h"
#include "marian/onnx_session.h"
#include "marian/poison_mutex.h"
#include "marian/translation_model.h"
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
  uint64_t num_heads;      // decoder_attention_heads
  uint64_t head_dim;       // d_model / max(num_heads, 1)
  uint64_t max_positions;  // max_position_embeddings (512 when it is not a positive number)
};

// The four files of a model directory read and built as load_translation_model does, but without
// check_model_fit (marian/model_fit.h): for tests of what decoding does with files that do not
// fit each other.
Result<std::shared_ptr<const TranslationModel>> load_translation_model_unchecked(
    const std::filesystem::path& dir);

}  // namespace velamor
