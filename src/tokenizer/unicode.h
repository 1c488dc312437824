// The Unicode character classes the tokenizer components rely on, matching the definitions of
// the Rust standard library and regex crate (which the tokenizer.json format was written
// against), and the few UTF-8 helpers they add to core/utf8.h. Pure functions, safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utf8.h"
#include "text/char_properties.h"

namespace velamor::tokenizer {

// The character that ends at byte `end` (> 0) of well-formed UTF-8 text, and its first byte.
std::pair<char32_t, std::size_t> char_before(std::string_view text, std::size_t end);

std::string to_utf8(char32_t c);

// The text's only character, or none when it has zero or several.
std::optional<char32_t> single_char(std::string_view text);

// Rust `char::is_whitespace`: the White_Space property.
using velamor::is_white_space;
// Rust `char::is_alphanumeric`: Alphabetic or a number (Nd, Nl, No).
using velamor::is_alphanumeric;
// Rust `char::is_numeric`: general category Nd, Nl or No.
using velamor::is_numeric;
// `\w` of the Rust regex crate: Alphabetic, marks, Nd, Pc, Join_Control.
bool is_word_char(char32_t c);
// ASCII punctuation or a Unicode punctuation category (Pc, Pd, Ps, Pe, Pi, Pf, Po).
bool is_punctuation(char32_t c);
// General category Mark (Mn, Mc, Me).
bool is_combining_mark(char32_t c);

// Rust `char::to_lowercase`: the full lower-case mapping without context.
void append_lowercase(std::vector<char32_t>& out, char32_t c);

enum class NormalForm { Nfc, Nfd, Nfkc, Nfkd };

// One output character of a normalisation and how many input characters it accounts for beyond
// the one it replaces: 0 replaces one character, +1 is inserted, -n also consumes n more.
struct CharChange {
  char32_t c;
  std::int64_t change;
};

// Normalises well-formed UTF-8 text into the given form, describing the result as changes
// relative to the input characters (for alignment tracking).
std::vector<CharChange> normalize_with_changes(std::string_view text, NormalForm form);

}  // namespace velamor::tokenizer
