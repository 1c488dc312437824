// Script blocks and ASCII classes of the text filters (the Unicode properties they use come from
// text/char_properties.h). Pure; safe from any thread.
#pragma once

namespace velamor {

inline bool is_kana(char32_t c) { return c >= 0x3040 && c <= 0x30FF; }
inline bool is_cjk_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }
inline bool is_hangul(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0xAC00 && c <= 0xD7AF);
}
inline bool is_hangul_syllable(char32_t c) { return c >= 0xAC00 && c <= 0xD7AF; }
inline bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

}  // namespace velamor
