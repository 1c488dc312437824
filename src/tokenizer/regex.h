// Regular expressions of tokenizer.json components, run by Oniguruma with its default syntax and
// UTF-8 encoding, as the reference tokenizer library does. A compiled Regex is immutable and may
// be searched from several threads at once; copies share the compiled pattern.
//
// Every search is bounded: a pattern that backtracks without end (a*a*a*\d on a long run of
// "a") fails after REGEX_RETRIES_PER_MATCH retries at one position or REGEX_RETRIES_PER_SEARCH
// in one search, in well under a second, with an error that is_regex_limit_error recognises.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace velamor::tokenizer {

// Oniguruma's retry limits, set once for the process's private copy of the library. Patterns of
// real tokenizer files stay far below them on texts of any length the program translates.
inline constexpr unsigned long REGEX_RETRIES_PER_MATCH = 100'000;
inline constexpr unsigned long REGEX_RETRIES_PER_SEARCH = 1'000'000;

// Whether an error text says that a pattern needed more work than one search may take: the
// pattern is at fault, not the text.
bool is_regex_limit_error(std::string_view error);

class Regex {
 public:
  // Compiles a pattern; the error names the pattern and Oniguruma's reason.
  static Result<Regex> compile(std::string_view pattern);
  // A pattern that matches the text literally (escaped as the reference escapes String patterns).
  static Result<Regex> literal(std::string_view text);

  // Every match, left to right, as byte ranges. An empty match right where the previous match
  // ended is skipped, so an empty-matching pattern advances one character at a time.
  Result<std::vector<std::pair<std::size_t, std::size_t>>> find_all(std::string_view text) const;

  const std::string& pattern() const { return pattern_; }

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
  std::string pattern_;
};

// Escapes the characters \ . + * ? ( ) | [ ] { } ^ $ # & - ~ with a backslash.
std::string escape_regex(std::string_view text);

}  // namespace velamor::tokenizer
