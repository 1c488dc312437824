// A piece of the input text on its way through normalisation and pre-tokenisation. Besides the
// current (normalised) text it keeps, for every byte, the byte range of the original text it came
// from, because some components decide by where a piece started in the original input (the
// Metaspace "first" prepend scheme). The operations follow the reference library's alignment rules.
// Value type; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "tokenizer/unicode.h"

namespace velamor::tokenizer {

struct Alignment {
  std::size_t start = 0;
  std::size_t end = 0;
};

// A match list over a text: consecutive byte ranges covering it, each flagged as a match or not.
struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
  bool is_match = false;
};

// Something that finds matches in a text: a regex, a character class, or one character.
class Pattern {
 public:
  virtual ~Pattern() = default;
  virtual Result<std::vector<Match>> find_matches(std::string_view inside) const = 0;
};

// Every character for which the predicate holds is a match of its own.
class CharPredicatePattern final : public Pattern {
 public:
  explicit CharPredicatePattern(std::function<bool(char32_t)> predicate, bool invert = false)
      : predicate_(std::move(predicate)), invert_(invert) {}
  Result<std::vector<Match>> find_matches(std::string_view inside) const override;

 private:
  std::function<bool(char32_t)> predicate_;
  bool invert_;
};

class Regex;
// Every regex match is a match; `invert` swaps matches and the text between them.
class RegexPattern final : public Pattern {
 public:
  RegexPattern(const Regex& regex, bool invert) : regex_(regex), invert_(invert) {}
  Result<std::vector<Match>> find_matches(std::string_view inside) const override;

 private:
  const Regex& regex_;
  bool invert_;
};

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

class NormalizedString {
 public:
  NormalizedString() = default;
  explicit NormalizedString(std::string_view original);

  const std::string& get() const { return normalized_; }
  std::size_t len() const { return normalized_.size(); }
  bool empty() const { return normalized_.empty(); }
  // Byte offset of this piece's start in the original input.
  std::size_t original_start() const { return original_shift_; }

  // Replaces the normalised bytes [start, end) by `dest`; `initial_offset` characters of the
  // range are dropped before the first output character.
  void transform_range(std::size_t start, std::size_t end, const std::vector<CharChange>& dest,
                       std::size_t initial_offset);
  void transform(const std::vector<CharChange>& dest, std::size_t initial_offset) {
    transform_range(0, len(), dest, initial_offset);
  }

  void prepend(std::string_view s);
  Result<> replace(const Pattern& pattern, std::string_view content);
  void lowercase();
  void normalize(NormalForm form);
  void strip(bool left, bool right);
  void filter(const std::function<bool(char32_t)>& keep);

  // The piece of the normalised bytes [start, end), or none for a range that does not fit.
  std::optional<NormalizedString> slice(std::size_t start, std::size_t end) const;
  Result<std::vector<NormalizedString>> split(const Pattern& pattern, SplitBehavior behavior) const;

 private:
  std::string normalized_;
  std::vector<Alignment> alignments_;
  std::size_t original_shift_ = 0;
};

}  // namespace velamor::tokenizer
