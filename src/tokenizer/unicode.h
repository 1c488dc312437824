// UTF-8 iteration and the Unicode character classes the tokenizer components rely on, matching the
// definitions of the Rust standard library and regex crate (which the tokenizer.json format was
// written against). Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velamor::tokenizer {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Decodes the character starting at byte i of well-formed UTF-8 text and advances i past it.
char32_t next_char(std::string_view text, std::size_t& i);
// The character that ends at byte `end` (> 0) of well-formed UTF-8 text, and its first byte.
std::pair<char32_t, std::size_t> char_before(std::string_view text, std::size_t end);

std::size_t utf8_length(char32_t c);
void append_utf8(std::string& out, char32_t c);
std::string to_utf8(char32_t c);

// The characters of well-formed UTF-8 text.
std::vector<char32_t> decode_chars(std::string_view text);

// The text's only character, or none when it has zero or several.
std::optional<char32_t> single_char(std::string_view text);

// Rust `char::is_whitespace`: the White_Space property.
bool is_white_space(char32_t c);
// Rust `char::is_alphanumeric`: Alphabetic or a number (Nd, Nl, No).
bool is_alphanumeric(char32_t c);
// Rust `char::is_numeric`: general category Nd, Nl or No.
bool is_numeric(char32_t c);
// `\w` of the Rust regex crate: Alphabetic, marks, Nd, Pc, Join_Control.
bool is_word_char(char32_t c);
// ASCII punctuation or a Unicode punctuation category (Pc, Pd, Ps, Pe, Pi, Pf, Po).
bool is_punctuation(char32_t c);
// General category Mark (Mn, Mc, Me).
bool is_combining_mark(char32_t c);

// Rust `char::to_lowercase`: the full lower-case mapping without context.
void append_lowercase(std::vector<char32_t>& out, char32_t c);

enum class NormalForm { kNfc, kNfd, kNfkc, kNfkd };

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
