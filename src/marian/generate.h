// Greedy decoding with a loaded Marian model: encode, one encoder run, then merged-decoder steps
// with past key/value caches until the end token or the step bound, then decode to text.
//
// Safe to call from several threads on one model at once: the encoder mutex serialises encoder
// runs, the decoder mutex whole decoding loops (including the decoding of the ids). A call never
// holds both mutexes; a failure releases them unpoisoned and returns no partial translation.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "marian/decoding_rules.h"
#include "marian/translation_model.h"

namespace velamor {

// Where a call spent its time, for benchmarks. Optional everywhere.
struct GenerateStats {
  uint64_t decoder_runs = 0;
  std::chrono::nanoseconds total{0};        // the whole call
  std::chrono::nanoseconds encoder_run{0};  // inside the encoder's Run
  std::chrono::nanoseconds decoder_run{0};  // inside the decoder's Run calls
};

// The translation of `text` (used unchanged), White_Space trimmed; "" for a text that encodes to
// no ids. Errors: the tokenizer's or runtime's text, or one of "encoder lock poisoned",
// "encoder output missing", "decoder lock poisoned", "decoder logits missing",
// "bad logits shape", "missing {}" (a present output's name), or a text saying that the text
// has more ids than marian_max_input_ids (the encoder is not run then).
Result<std::string> marian_generate(const TranslationModel& model, const std::string& text,
                                    GenerateStats* stats = nullptr);

// The most ids the encoder takes in one call: its positions (max_position_embeddings).
uint64_t marian_max_input_ids(const TranslationModel& model);

// How many ids marian_generate feeds the encoder for `text`, or the tokenizer's error text.
Result<size_t> marian_input_ids(const TranslationModel& model, const std::string& text);

// Whether an error of marian_generate lies with the model's files rather than with the text or
// the run: a tokenizer pattern that needed more work than a search may take. Such a model is
// to be handled as one that fails to load.
bool is_model_file_error(const std::string& error);

// The same loop on token ids: the generated ids (end token excluded), without the tokenizer.
Result<std::vector<int64_t>> marian_generate_ids(const TranslationModel& model,
                                                 const std::vector<int64_t>& ids,
                                                 GenerateStats* stats = nullptr);

}  // namespace velamor
