// Reading the JSON files of a Marian model directory: config.json values by the key rule, and
// the repair of tokenizer.json's normalizer. Pure functions over documents; safe from any thread.
// Internal to src/marian (and its tests).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace velamor {

// The values read from config.json (before any conversion), with their defaults.
struct MarianConfig {
  int64_t pad_token_id = 65000;
  int64_t eos_token_id = 0;
  int64_t decoder_start_token_id = 65000;
  int64_t decoder_layers = 6;
  int64_t decoder_attention_heads = 8;
  int64_t d_model = 512;
  int64_t max_position_embeddings = 512;  // the longest input the encoder takes, in ids
};

// config.json's values by the key rule (defaults for whatever is missing or unusable).
MarianConfig read_marian_config(const nlohmann::ordered_json& config);

// The whole file as bytes, or the system's text for the failure to read it (no file name added).
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The document, or the reader's description of the fault + " at line {} column {}". Documents
// nested deeper than 128 levels are refused with "recursion limit exceeded at line {} column {}".
Result<nlohmann::ordered_json> parse_json_document(const std::string& text);

// The value of `key` when the root is an object and the value is a JSON integer that fits a
// signed 64-bit integer; `fallback` in every other case (6.0, "6", null, 2^63 …).
int64_t config_integer(const nlohmann::ordered_json& config, const char* key, int64_t fallback);
// The same value, or nullopt where config_integer would give the fallback.
std::optional<int64_t> config_value(const nlohmann::ordered_json& config, const char* key);

// The root object's member "normalizer", inserted as null when missing; a null root first
// becomes an empty object. Call only with a root that is an object or null.
nlohmann::ordered_json& normalizer_slot(nlohmann::ordered_json& document);

// Replaces a top-level {"type": "Precompiled"} normalizer without a charsmap (absent or null)
// with null, as the exports carry one that the tokenizer cannot load. Returns whether it did.
bool repair_tokenizer_normalizer(nlohmann::ordered_json& document);

}  // namespace velamor
