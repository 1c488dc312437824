// Added tokens of a tokenizer.json document: tokens matched in the raw text (or, for `normalized`
// ones, in the normalised text) before the model sees it, with their single-word and stripping
// rules, and the set of special tokens that decoding may skip. Immutable after construction; safe
// to use from several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "tokenizer/components.h"
#include "tokenizer/unigram.h"

namespace velamor::tokenizer {

struct AddedToken {
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
  bool special = false;
};

class AddedVocabulary {
 public:
  // Registers the tokens in order, as the reference does when it loads a document: a token's id is
  // the model's id for its content, else the next id after the vocabulary.
  static Result<AddedVocabulary> create(const std::vector<AddedToken>& tokens, const Unigram& model,
                                        const Normalizer* normalizer);

  // Splits off the added tokens and normalises the text between them.
  Result<PreTokenizedString> extract_and_normalize(std::string_view text,
                                                   const Normalizer* normalizer) const;

  std::optional<std::uint32_t> token_to_id(std::string_view content, const Unigram& model) const;
  // The text an added token decodes to (a `normalized` token decodes to its normalised form).
  const std::string* id_to_token(std::uint32_t id) const;
  bool is_special(std::string_view token) const;
  // The largest id of an added token, if there is one.
  std::optional<std::uint32_t> max_id() const;

 private:
  // Leftmost-longest matching of a fixed list of strings.
  class Matcher {
   public:
    void add(const std::string& pattern, std::uint32_t id);
    // The next match at or after `from`: (start, end, id).
    std::optional<std::tuple<std::size_t, std::size_t, std::uint32_t>> find(std::string_view text,
                                                                            std::size_t from) const;
    bool empty() const { return nodes_.size() <= 1; }

   private:
    struct Node {
      std::map<unsigned char, std::uint32_t> children;
      std::optional<std::uint32_t> id;
    };
    std::vector<Node> nodes_{1};
  };

  struct Found {
    std::size_t start, end;
    std::optional<std::uint32_t> id;
  };
  std::vector<Found> find_matches(std::string_view text, const Matcher& matcher) const;
  Result<std::vector<Split>> split_with(NormalizedString&& s, const Matcher& matcher) const;

  std::unordered_map<std::string, std::uint32_t> map_;  // content -> id
  std::map<std::uint32_t, AddedToken> map_r_;           // id -> token
  std::map<std::uint32_t, std::string> decoded_;        // id -> text for decoding
  std::unordered_set<std::string> special_set_;
  Matcher raw_;
  Matcher normalized_;
};

}  // namespace velamor::tokenizer
