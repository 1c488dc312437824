// Loading a Marian (opus-mt) model directory. The loaded model is opaque here: the engine's
// sessions and files stay inside src/marian (marian/loaded_model.h), and callers hold it by
// reference counting and pass it to marian_generate (marian/generate.h).
//
// A TranslationModel never changes after loading: any number of threads may translate with one
// model at once.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"
#include "tokenizer/tokenizer.h"

namespace velamor {

struct TranslationModel;

// The tokenizer of a tokenizer.json file's bytes: read as JSON, its normalizer repaired,
// written back and built. The JSON reader's or the tokenizer's error text on failure.
// Safe from any thread.
Result<Tokenizer> tokenizer_from_file_bytes(const std::string& bytes);

// Loads the model directory's config.json, tokenizer.json (normalizer repaired),
// encoder_model_int8.onnx and decoder_model_merged_int8.onnx, and checks that they fit each
// other (marian/model_fit.h: names, dimensions and ids against config.json and the decoder's
// vocabulary). Returns the error text of the first failure (I/O, JSON, tokenizer, runtime or
// fit) unchanged; nothing is kept or logged then. Safe from any thread; the model cache
// serialises loads.
Result<std::shared_ptr<const TranslationModel>> load_translation_model(
    const std::filesystem::path& dir);

}  // namespace velamor
