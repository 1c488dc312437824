/*
 * Decodes UTF-8 one step at a time with decode_utf8_char, which checks the lead byte and the
 * allowed range of each continuation byte. is_valid_utf8 walks a text with it directly, and
 * decode_utf8 does so through next_utf8_char; both consume ASCII bytes without calling it.
 * Encoding goes the other way, one character at a time, appended to a byte string.
 */
#include "core/utf8.h"

namespace velamor {

Utf8Char decode_utf8_char(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) return {b, 1, true};
  // The well-formed sequences: the lead byte fixes the length and the range of the second byte,
  // which rules out overlongs, surrogates and values past U+10FFFF.
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes 0x80–0xBF used as leads, the overlong leads 0xC0 and 0xC1, and bytes from
    // 0xF5 up each become one replaced byte.
    return {0xFFFD, 1, false};
  }
  std::size_t j = 1;
  for (; j < len; ++j) {
    // A sequence cut off by the end of the text stops here: E2 82 as the last two bytes gives
    // U+FFFD with length 2.
    if (i + j >= n) break;
    const unsigned char cont = byte(i + j);
    const unsigned char min = j == 1 ? lo : 0x80;
    const unsigned char max = j == 1 ? hi : 0xBF;
    if (cont < min || cont > max) break;
    // Example: E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (cont & 0x3F);
  }
  if (j == len) return {cp, len, true};
  // For E0 80 the second byte is below 0xA0, so j stays 1 and only the lead is consumed; the 80 is
  // then read as its own ill-formed step.
  return {0xFFFD, j, false};  // the well-formed prefix goes with it
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8_char(text, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  // One character per byte is the most the output can hold.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) out.push_back(next_utf8_char(bytes, i));
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view chars) {
  std::string out;
  // Every character takes at least one byte, so this reserves a lower bound.
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

std::size_t utf8_char_start(std::string_view text, std::size_t i) {
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace velamor
