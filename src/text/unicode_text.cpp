/*
 * Walks UTF-8 text one character at a time through char_at, which decodes a scalar value (or takes
 * one ill-formed byte) and tells whether it is White_Space. Trimming scans forward from the front
 * and backward from the end with char_before; splitting tracks the start of the current word.
 * Lower-casing hands the whole text to ICU's case map and returns the input unchanged if ICU
 * fails.
 */
#include "text/unicode_text.h"

#include <unicode/ucasemap.h>

#include <memory>

#include "core/utf8.h"
#include "text/char_properties.h"

namespace velamor {
namespace {

// Length in bytes of the character at offset i, and whether it is White_Space.
struct CharAt {
  size_t length;
  bool white;
};

CharAt char_at(std::string_view text, size_t i) {
  const Utf8Char c = decode_utf8_char(text, i);
  if (!c.valid) return {1, false};  // ill-formed: one byte, never white space
  return {c.length, is_white_space(c.value)};
}

// Start offset and White_Space property of the character that ends at offset end.
struct CharBefore {
  size_t start;
  bool white;
};

CharBefore char_before(std::string_view text, size_t end) {
  // end must be greater than zero; trim_white_space calls this only while end > begin.
  const size_t start = utf8_char_start(text, end - 1);
  CharAt c = char_at(text, start);
  // The character found must end exactly at end; otherwise the byte before end is a stray byte and
  // counts as a character of its own.
  if (start + c.length == end) return {start, c.white};
  return {end - 1, false};  // an ill-formed tail byte
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    CharAt c = char_at(text, begin);
    if (!c.white) break;
    begin += c.length;
  }
  size_t end = text.size();
  while (end > begin) {
    CharBefore c = char_before(text, end);
    // c.start < begin keeps the backward scan from stepping before the point where the forward
    // scan stopped.
    if (!c.white || c.start < begin) break;
    end = c.start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  size_t word_start = std::string_view::npos;
  while (i < text.size()) {
    CharAt c = char_at(text, i);
    if (c.white) {
      if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start, i - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i += c.length;
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string lower_case_full(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no language-specific rules, as a locale-independent lower-casing expects.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  // Lower-casing can lengthen the text (İ becomes two characters), so the first buffer allows
  // three times the input plus four bytes.
  std::string out(text.size() * 3 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                     text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow n is the length needed; one extra byte allows for the terminating NUL, and the
      // second attempt uses this size.
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  // Reached only if the resized buffer overflowed as well.
  return std::string(text);
}

std::vector<std::string_view> utf8_characters(std::string_view text) {
  std::vector<std::string_view> chars;
  // There is at most one character per byte, so this reservation covers any input.
  chars.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    CharAt c = char_at(text, i);
    chars.push_back(text.substr(i, c.length));
    i += c.length;
  }
  return chars;
}

}  // namespace velamor
