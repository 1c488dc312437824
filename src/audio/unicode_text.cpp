/*
 * Converts between UTF-8 bytes and code points and answers Unicode property questions through ICU.
 * Decoding walks the bytes once and checks each lead byte's allowed continuation range, so
 * overlong forms, surrogates and values past U+10FFFF become U+FFFD. Encoding writes each code
 * point back in one to four bytes.
 */
#include "audio/unicode_text.h"

#include <unicode/uchar.h>

namespace velamor {

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    size_t len = 0;
    // lo and hi bound only the second byte of a sequence; every later continuation byte uses the
    // full 80 to BF range.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
      // A narrowed second byte rejects overlong three-byte forms after E0 and the surrogates
      // U+D800 to U+DFFF after ED.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j < len; ++j) {
      if (i + j >= n) break;
      const unsigned char cont = byte(i + j);
      const unsigned char min = j == 1 ? lo : 0x80;
      const unsigned char max = j == 1 ? hi : 0xBF;
      if (cont < min || cont > max) break;
      cp = (cp << 6) | (cont & 0x3F);
    }
    if (j == len) {
      out.push_back(cp);
      i += len;
    } else {
      // Example: for E2 82 41, the byte 41 fails at j = 2, so E2 82 becomes one U+FFFD and 41 is
      // then decoded as 'A'.
      out.push_back(0xFFFD);  // the valid prefix is consumed with it
      i += j;
    }
  }
  return out;
}

std::string encode_utf8(const std::u32string& chars) {
  std::string out;
  out.reserve(chars.size());
  // Each branch picks its length by value: U+00E9 is below 0x800, so it gives C3 A9.
  for (char32_t c : chars) {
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
  return out;
}

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_alphanumeric(char32_t c) {
  if (is_alphabetic(c)) return true;
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

}  // namespace velamor
