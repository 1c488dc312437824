// The SentencePiece-style Unigram model of tokenizer.json: Viterbi segmentation over a trie of the
// vocabulary, unknown characters fused into the unknown id, optional byte fallback. Immutable after
// construction; safe to use from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace velamor::tokenizer {

class Unigram {
 public:
  // `vocab` rows are (piece, score) with the row index as id.
  static Result<Unigram> create(std::vector<std::pair<std::string, double>> vocab,
                                std::optional<std::size_t> unk_id, bool byte_fallback);

  // The ids of one pre-tokenized piece of text.
  Result<> tokenize(std::string_view text, std::vector<std::uint32_t>& out) const;

  std::optional<std::uint32_t> token_to_id(std::string_view piece) const;
  const std::string* id_to_token(std::uint32_t id) const;
  std::size_t vocab_size() const { return vocab_.size(); }

 private:
  struct TrieNode {
    std::uint32_t first_edge = 0;
    std::uint32_t edge_count = 0;
    std::int64_t id = -1;  // the piece ending here, if any
  };

  // Calls fn(end_byte, id) for every vocabulary piece that is a prefix of text[start..].
  template <class Fn>
  void for_each_prefix(std::string_view text, std::size_t start, Fn&& fn) const;

  std::vector<std::pair<std::string, double>> vocab_;
  // Ids ordered by piece, one per distinct piece (the last row of a duplicated piece wins).
  std::vector<std::uint32_t> by_piece_;
  std::vector<TrieNode> nodes_;
  std::vector<unsigned char> edge_labels_;
  std::vector<std::uint32_t> edge_targets_;
  double min_score_ = 0;
  std::optional<std::size_t> unk_id_;
  bool byte_fallback_ = false;
};

}  // namespace velamor::tokenizer
