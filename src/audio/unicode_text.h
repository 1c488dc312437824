// Code-point helpers for the text filters: UTF-8 decoding with replacement, and the Unicode
// properties the filters rely on (through ICU). Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velamor {

// Decodes UTF-8; every maximal invalid subsequence becomes one U+FFFD.
std::u32string decode_utf8(std::string_view bytes);
std::string encode_utf8(const std::u32string& chars);

inline bool is_kana(char32_t c) { return c >= 0x3040 && c <= 0x30FF; }
inline bool is_cjk_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }
inline bool is_hangul(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0xAC00 && c <= 0xD7AF);
}
inline bool is_hangul_syllable(char32_t c) { return c >= 0xAC00 && c <= 0xD7AF; }
inline bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// The Alphabetic property.
bool is_alphabetic(char32_t c);
// Alphabetic, or a number of category Nd, Nl or No.
bool is_alphanumeric(char32_t c);
// The White_Space property.
bool is_white_space(char32_t c);

}  // namespace velamor
