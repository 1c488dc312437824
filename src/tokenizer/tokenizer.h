// Subword tokenizer built from a tokenizer.json document (the format of the Hugging Face
// tokenizers library), covering what Marian (opus-mt) exports and similar SentencePiece-style
// files use: the Unigram model, added and special tokens, the common normalizers, pre-tokenizers,
// decoders and post-processors. Components it does not support are refused by name when the
// document is loaded, never approximated.
//
// Thread safety: a Tokenizer is immutable after from_json. Copies share one implementation, and
// every method may be called from several threads at once on the same or on copied objects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velamor {

class Tokenizer {
 public:
  // Builds a tokenizer from the text of a tokenizer.json document. The error text says what is
  // wrong: invalid JSON, an unsupported component (named), an inconsistent vocabulary ...
  static Result<Tokenizer> from_json(std::string_view json_text);

  // Encodes UTF-8 text into ids; with add_special_tokens the post-processor's template is applied
  // (for Marian "$A </s>"). Fails on text that is not valid UTF-8 and on an unknown character when
  // the model has no unknown id.
  Result<std::vector<std::uint32_t>> encode(std::string_view text, bool add_special_tokens) const;

  // Decodes ids into text; with skip_special_tokens the special added tokens are left out. Ids
  // that neither the vocabulary nor the added tokens know are skipped.
  Result<std::string> decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const;

  // The id of a vocabulary piece or added token, if it has one.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  // The piece or added-token text of an id, if it has one.
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  // The number of pieces of the model's vocabulary (added tokens not counted).
  std::size_t vocab_size() const;
  // The largest id that encoding can produce: of the vocabulary, the added tokens and the ids
  // the post-processor inserts. Nullopt when it produces none.
  std::optional<std::uint32_t> max_token_id() const;

 private:
  struct Impl;
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Whether an error of encode or decode says that a pattern of the document needed more work than
// one regular-expression search may take: the tokenizer file is at fault, not the text.
bool is_pattern_limit_error(std::string_view error);

}  // namespace velamor
