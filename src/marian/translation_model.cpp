/*
 * Loads a Marian model directory into one immutable TranslationModel. It reads and parses the
 * config, reads the tokenizer file and repairs its normalizer before building the tokenizer,
 * creates the encoder and decoder sessions, optionally checks that all of these fit each other,
 * and then moves them into a shared model. Each step returns the first failure's error unchanged,
 * and anything built before it is dropped. tokenizer_from_file_bytes goes through the same
 * parse-and-repair path as loading, so both produce the same tokenizer from the same bytes.
 */
#include "marian/loaded_model.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/translation_model_layout.h"
#include "marian/model_fit.h"

namespace velamor {

// head_dim is d_model split across the heads, e.g. 512 / 8 = 64; the divisor is clamped to at
// least 1 so a config with zero heads gives d_model instead of dividing by zero. A
// max_position_embeddings of zero or less falls back to MarianConfig's default.
TranslationModel::TranslationModel(Tokenizer t, OnnxSession encoder_session,
                                   OnnxSession decoder_session, const MarianConfig& config)
    : tokenizer(std::move(t)),
      encoder(std::move(encoder_session)),
      decoder(std::move(decoder_session)),
      pad_token_id(static_cast<uint64_t>(config.pad_token_id)),
      eos_token_id(static_cast<uint64_t>(config.eos_token_id)),
      decoder_start_token_id(static_cast<uint64_t>(config.decoder_start_token_id)),
      decoder_layers(static_cast<uint64_t>(config.decoder_layers)),
      num_heads(static_cast<uint64_t>(config.decoder_attention_heads)),
      head_dim(static_cast<uint64_t>(config.d_model) /
               std::max<uint64_t>(static_cast<uint64_t>(config.decoder_attention_heads), 1)),
      max_positions(config.max_position_embeddings > 0
                        ? static_cast<uint64_t>(config.max_position_embeddings)
                        : static_cast<uint64_t>(MarianConfig{}.max_position_embeddings)) {}

namespace {

// tokenizer.json read as JSON with its normalizer repaired.
Result<nlohmann::ordered_json> tokenizer_document(const std::string& bytes) {
  Result<nlohmann::ordered_json> document = parse_json_document(bytes);
  if (!document) return Err{document.error()};
  // The repair changes the document in place, so callers get the repaired JSON and never the
  // file's original normalizer.
  repair_tokenizer_normalizer(document.value());
  return document;
}

Result<std::shared_ptr<const TranslationModel>> load_model(const std::filesystem::path& dir,
                                                           bool check_fit) {
  Result<std::string> config_bytes = read_file_bytes(dir / TRANSLATION_CONFIG_FILE);
  if (!config_bytes) return Err{config_bytes.error()};
  Result<nlohmann::ordered_json> config = parse_json_document(*config_bytes);
  if (!config) return Err{config.error()};

  Result<std::string> tokenizer_bytes = read_file_bytes(dir / TRANSLATION_TOKENIZER_FILE);
  if (!tokenizer_bytes) return Err{tokenizer_bytes.error()};
  Result<nlohmann::ordered_json> document = tokenizer_document(*tokenizer_bytes);
  if (!document) return Err{document.error()};
  // The tokenizer is built from the repaired document written back as text, not from the bytes on
  // disk.
  Result<Tokenizer> tokenizer = Tokenizer::from_json(json_text(*document));
  if (!tokenizer) return Err{tokenizer.error()};

  // Sessions are created only after both JSON files have parsed and the tokenizer has built, so a
  // bad file fails before any session is made.
  Result<OnnxSession> encoder = create_onnx_session(dir / TRANSLATION_ENCODER_FILE);
  if (!encoder) return Err{encoder.error()};
  Result<OnnxSession> decoder = create_onnx_session(dir / TRANSLATION_DECODER_FILE);
  if (!decoder) return Err{decoder.error()};

  if (check_fit) {
    // The fit check sees the raw config and tokenizer JSON alongside the built objects; on failure
    // the sessions just created are released.
    if (auto fits = check_model_fit({*config, *document, *tokenizer, *encoder, *decoder}); !fits) {
      return Err{fits.error()};
    }
  }
  return std::shared_ptr<const TranslationModel>(
      std::make_shared<TranslationModel>(std::move(tokenizer).value(), std::move(encoder).value(),
                                         std::move(decoder).value(), read_marian_config(*config)));
}

}  // namespace

Result<Tokenizer> tokenizer_from_file_bytes(const std::string& bytes) {
  Result<nlohmann::ordered_json> document = tokenizer_document(bytes);
  if (!document) return Err{document.error()};
  return Tokenizer::from_json(json_text(*document));
}

// The same load with the fit check on; load_translation_model_unchecked below differs only by
// skipping it.
Result<std::shared_ptr<const TranslationModel>> load_translation_model(
    const std::filesystem::path& dir) {
  return load_model(dir, true);
}

Result<std::shared_ptr<const TranslationModel>> load_translation_model_unchecked(
    const std::filesystem::path& dir) {
  return load_model(dir, false);
}

}  // namespace velamor
