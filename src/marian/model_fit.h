// Whether the four files of a Marian model directory fit each other, checked once they are
// loaded: what the two sessions declare (input and output names, element types, dimensions)
// against config.json and against each other, and every id the tokenizer can produce against
// the decoder's vocabulary. A model that passes takes the inputs the decoding loop feeds and
// gives the outputs it reads; one that fails would fail every sentence with a message of the
// runtime ("Invalid input name: past_key_values.6.decoder.key", "Got invalid dimensions …").
//
// Dimensions that a file leaves unnamed or unknown are not compared. Internal to src/marian (and
// its tests). Pure; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "marian/onnx_session.h"
#include "tokenizer/tokenizer.h"

namespace velamor {

struct ModelParts {
  const nlohmann::ordered_json& config;              // config.json
  const nlohmann::ordered_json& tokenizer_document;  // tokenizer.json as read
  const Tokenizer& tokenizer;
  const OnnxSession& encoder;
  const OnnxSession& decoder;
};

// Success, or an English text naming the first disagreement and the file it is in.
Result<> check_model_fit(const ModelParts& parts);

}  // namespace velamor
