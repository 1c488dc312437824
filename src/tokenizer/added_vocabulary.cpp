/*
 * Builds the added-token table and uses it to cut input text before the model runs. create gives
 * each token an id, which is the model's id or the next free id past the vocabulary. It also loads
 * two byte tries: raw_ holds tokens matched as written, and normalized_ holds tokens matched in
 * their normalised form. It then records the text each id decodes to. extract_and_normalize
 * searches the raw trie first, then normalises only the remaining pieces and searches them with
 * the normalized trie. Both passes go through split_with, which turns the spans from find_matches
 * into splits, where a matched span carries its single id.
 */
#include "tokenizer/added_vocabulary.h"

#include <algorithm>

#include "tokenizer/unicode.h"

namespace velamor::tokenizer {

namespace {

// Compares every flag as well as the content, so an exact repeat is skipped while a token with the
// same content but other flags replaces the token stored for that id.
bool same_token(const AddedToken& a, const AddedToken& b) {
  return a.content == b.content && a.single_word == b.single_word && a.lstrip == b.lstrip &&
         a.rstrip == b.rstrip && a.normalized == b.normalized && a.special == b.special;
}

// Empty text counts as not ending in a word, so a match at the very start of the text meets the
// single-word rule on its left side.
bool ends_with_word(std::string_view s) {
  if (s.empty()) return false;
  return is_word_char(char_before(s, s.size()).first);
}

// Empty text counts as not starting with a word, so a match at the very end of the text meets the
// single-word rule on its right side.
bool starts_with_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  return is_word_char(next_utf8_char(s, i));
}

// Byte offset where the white space at the end of `s` begins (s.size() when there is none).
std::size_t space_leftmost_at_end(std::string_view s) {
  std::size_t start = s.size();
  // For "ab  " the loop steps from 4 to 3 to 2 and stops at 'b', returning 2.
  while (start > 0) {
    const auto [c, b] = char_before(s, start);
    if (!is_white_space(c)) break;
    start = b;
  }
  return start;
}

// Byte length of the white space at the start of `s`.
std::size_t space_rightmost_at_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // `next` is a scratch copy, so `i` only advances past characters that turned out to be white
    // space; for " \tx" the result is 2.
    std::size_t next = i;
    if (!is_white_space(next_utf8_char(s, next))) break;
    i = next;
  }
  return i;
}

}  // namespace

// A byte trie: node 0 is the root and children are indices into nodes_, so patterns are matched
// byte by byte rather than by character.
void AddedVocabulary::Matcher::add(const std::string& pattern, std::uint32_t id) {
  // An empty pattern would match everywhere; the reference never produces a useful one.
  if (pattern.empty()) return;
  std::uint32_t node = 0;
  for (unsigned char b : pattern) {
    auto it = nodes_[node].children.find(b);
    if (it == nodes_[node].children.end()) {
      // nodes_[node] is indexed again after emplace_back instead of through a kept reference,
      // because the push may reallocate the vector.
      nodes_.emplace_back();
      const auto child = static_cast<std::uint32_t>(nodes_.size() - 1);
      nodes_[node].children.emplace(b, child);
      node = child;
    } else {
      node = it->second;
    }
  }
  // With duplicate patterns the first one registered wins.
  if (!nodes_[node].id) nodes_[node].id = id;
}

std::optional<std::tuple<std::size_t, std::size_t, std::uint32_t>> AddedVocabulary::Matcher::find(
    std::string_view text, std::size_t from) const {
  // Only the root exists when no pattern was added, so there is nothing to search.
  if (empty()) return std::nullopt;
  // Tries each start in turn and returns at the first start with any match, taking the longest
  // pattern there. With patterns "a" and "ab" in "xab", start 0 fails and start 1 yields (1, 3, id
  // of "ab").
  for (std::size_t start = from; start < text.size(); ++start) {
    std::uint32_t node = 0;
    std::optional<std::pair<std::size_t, std::uint32_t>> longest;
    for (std::size_t i = start; i < text.size(); ++i) {
      auto it = nodes_[node].children.find(static_cast<unsigned char>(text[i]));
      if (it == nodes_[node].children.end()) break;
      node = it->second;
      if (nodes_[node].id) longest = {i + 1, *nodes_[node].id};
    }
    if (longest) return std::make_tuple(start, longest->first, longest->second);
  }
  return std::nullopt;
}

Result<AddedVocabulary> AddedVocabulary::create(const std::vector<AddedToken>& tokens,
                                                const Unigram& model,
                                                const Normalizer* normalizer) {
  AddedVocabulary v;
  // First pass: special tokens in input order, one per content, so they can be loaded into the
  // tries ahead of the others.
  std::vector<AddedToken> special_tokens;
  for (const AddedToken& t : tokens) {
    if (t.special && !t.content.empty() && !v.special_set_.count(t.content)) {
      special_tokens.push_back(t);
      v.special_set_.insert(t.content);
    }
  }
  std::vector<AddedToken> added_tokens;
  const auto vocab_size = static_cast<std::uint32_t>(model.vocab_size());
  std::optional<std::uint32_t> max_id;
  for (const AddedToken& t : tokens) {
    if (t.content.empty()) continue;
    // An identical token (all flags equal) is registered once. A content has at most one id, so
    // the token registered for that id is the only one to compare with.
    if (auto it = v.map_.find(t.content); it != v.map_.end()) {
      auto r = v.map_r_.find(it->second);
      if (r != v.map_r_.end() && same_token(r->second, t)) continue;
    }
    std::uint32_t id = 0;
    if (auto existing = v.token_to_id(t.content, model)) {
      id = *existing;
    } else {
      // A new token gets vocab_size unless an earlier id already reached it. With a vocabulary of
      // 100, the first new token gets 100 and the next gets 101; with a vocabulary of 0, they get
      // 0, then 1.
      id = vocab_size;
      if (max_id && (*max_id >= vocab_size || vocab_size == 0)) id = *max_id + 1;
    }
    // max_id also counts ids taken from the model, but those only matter once some id has reached
    // vocab_size.
    max_id = std::max(max_id.value_or(id), id);
    v.map_[t.content] = id;
    v.map_r_[id] = t;
    // Special tokens were queued in the first pass, so only non-special ones are queued here.
    if (!v.special_set_.count(t.content)) added_tokens.push_back(t);
  }

  // Non-normalized tokens go into raw_ as written; normalized ones go into normalized_ in their
  // normalised form, because that trie is searched after normalisation.
  auto register_token = [&](const AddedToken& t) -> Result<> {
    auto id = v.token_to_id(t.content, model);
    if (!id) return Err{"added token '" + t.content + "' has no id"};
    if (!t.normalized) {
      v.raw_.add(t.content, *id);
      return success();
    }
    NormalizedString s(t.content);
    if (normalizer != nullptr) {
      if (auto r = normalizer->normalize(s); !r) return r;
    }
    v.normalized_.add(s.get(), *id);
    return success();
  };
  // Special tokens go in first, so when two tokens yield the same pattern, Matcher::add keeps the
  // special token's id.
  for (const AddedToken& t : special_tokens) {
    if (auto r = register_token(t); !r) return Err{r.error()};
  }
  for (const AddedToken& t : added_tokens) {
    if (auto r = register_token(t); !r) return Err{r.error()};
  }

  // Built from map_r_, so each id decodes as the token last stored for it, normalised when that
  // token is `normalized`.
  for (const auto& [id, t] : v.map_r_) {
    std::string text = t.content;
    if (t.normalized && normalizer != nullptr) {
      NormalizedString s(t.content);
      if (auto r = normalizer->normalize(s); !r) return Err{r.error()};
      text = s.get();
    }
    v.decoded_[id] = std::move(text);
  }
  return v;
}

std::vector<AddedVocabulary::Found> AddedVocabulary::find_matches(std::string_view text,
                                                                  const Matcher& matcher) const {
  std::vector<Found> out;
  // Empty text still yields one empty unmatched span; PreTokenizedString::split later drops it.
  if (text.empty()) {
    out.push_back({0, 0, std::nullopt});
    return out;
  }
  std::size_t start_offset = 0;
  for (std::size_t pos = 0;;) {
    auto m = matcher.find(text, pos);
    if (!m) break;
    auto [start, stop, id] = *m;
    // The search resumes after this match even when the single-word check below rejects it, so no
    // match can begin inside a rejected one.
    pos = stop;
    const AddedToken& token = map_r_.at(id);
    if (token.single_word) {
      // The match must be bounded on both sides by the text's edge or a non-word character.
      const bool start_space = start == 0 || !ends_with_word(text.substr(0, start));
      const bool stop_space = stop == text.size() || !starts_with_word(text.substr(stop));
      if (!start_space || !stop_space) continue;
    }
    if (token.lstrip) {
      // White space an earlier match already took is not taken twice.
      start = std::max(space_leftmost_at_end(text.substr(0, start)), start_offset);
    }
    if (token.rstrip) stop += space_rightmost_at_start(text.substr(stop));
    // The gap before the match becomes an unmatched span, so the spans cover the text in order
    // with no holes.
    if (start_offset < start) out.push_back({start_offset, start, std::nullopt});
    out.push_back({start, stop, id});
    start_offset = stop;
  }
  // Whatever follows the last match becomes a final unmatched span.
  if (start_offset != text.size()) out.push_back({start_offset, text.size(), std::nullopt});
  return out;
}

Result<std::vector<Split>> AddedVocabulary::split_with(NormalizedString&& s,
                                                       const Matcher& matcher) const {
  std::vector<Split> out;
  // Slicing s rather than copying the text keeps each piece tied to its place in the original
  // string.
  for (const Found& f : find_matches(s.get(), matcher)) {
    auto piece = s.slice(f.start, f.end);
    if (!piece) return Err{"internal error: bad split on added tokens"};
    if (f.id) {
      out.push_back({std::move(*piece), std::vector<std::uint32_t>{*f.id}});
    } else {
      out.push_back({std::move(*piece), std::nullopt});
    }
  }
  return out;
}

Result<PreTokenizedString> AddedVocabulary::extract_and_normalize(
    std::string_view text, const Normalizer* normalizer) const {
  PreTokenizedString pre(text);
  // Raw matching runs on the untouched text; the normalizer then runs only on pieces with no ids,
  // so raw added tokens are never normalised.
  auto r = pre.split([&](NormalizedString&& s) { return split_with(std::move(s), raw_); });
  if (!r) return Err{r.error()};
  r = pre.split([&](NormalizedString&& s) -> Result<std::vector<Split>> {
    if (normalizer != nullptr) {
      if (auto n = normalizer->normalize(s); !n) return Err{n.error()};
    }
    return split_with(std::move(s), normalized_);
  });
  if (!r) return Err{r.error()};
  return pre;
}

std::optional<std::uint32_t> AddedVocabulary::token_to_id(std::string_view content,
                                                          const Unigram& model) const {
  // map_ is consulted before the model, so an added token's id wins for its content.
  auto it = map_.find(std::string(content));
  if (it != map_.end()) return it->second;
  return model.token_to_id(content);
}

const std::string* AddedVocabulary::id_to_token(std::uint32_t id) const {
  auto it = decoded_.find(id);
  // Returns nullptr for any id that is not an added token.
  return it == decoded_.end() ? nullptr : &it->second;
}

std::optional<std::uint32_t> AddedVocabulary::max_id() const {
  if (map_r_.empty()) return std::nullopt;
  // map_r_ is ordered by id, so its last entry holds the largest id.
  return map_r_.rbegin()->first;
}

bool AddedVocabulary::is_special(std::string_view token) const {
  return special_set_.count(std::string(token)) > 0;
}

}  // namespace velamor::tokenizer
