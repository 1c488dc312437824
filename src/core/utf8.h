// UTF-8 encoding, decoding and validation, without any Unicode tables. Pure functions, safe from
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velamor {

// One decoding step: the character that starts at a byte offset and how many bytes it takes.
// An ill-formed sequence is its maximal well-formed prefix (at least one byte) with `valid`
// false and `value` U+FFFD, so that replacing each step gives the Unicode standard's
// recommended U+FFFD substitution.
struct Utf8Char {
  char32_t value;
  std::size_t length;
  bool valid;
};

// The step at byte i (< text.size()).
Utf8Char decode_utf8_char(std::string_view text, std::size_t i);

// The character at byte i (< text.size()), advancing i past it; U+FFFD for an ill-formed
// sequence.
inline char32_t next_utf8_char(std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  const Utf8Char c = decode_utf8_char(text, i);
  i += c.length;
  return c.value;
}

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Decodes UTF-8; every maximal ill-formed subsequence becomes one U+FFFD.
std::u32string decode_utf8(std::string_view bytes);

// The number of bytes UTF-8 takes for c.
inline std::size_t utf8_length(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view chars);

// The offset of the byte that starts the character holding byte i: i stepped back over
// continuation bytes, never before 0.
std::size_t utf8_char_start(std::string_view text, std::size_t i);

}  // namespace velamor
