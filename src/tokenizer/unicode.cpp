#include "tokenizer/unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

namespace velamor::tokenizer {

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t min = 0;
    char32_t c = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, min = 0x80, c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, min = 0x800, c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, c = b0 & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

char32_t next_char(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 4;
  char32_t c = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  i += len;
  return c;
}

std::pair<char32_t, std::size_t> char_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t i = start;
  return {next_char(text, i), start};
}

std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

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

std::string to_utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

std::vector<char32_t> decode_chars(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(next_char(text, i));
  return out;
}

std::optional<char32_t> single_char(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  const char32_t c = next_char(text, i);
  if (i != text.size()) return std::nullopt;
  return c;
}

namespace {

bool in_categories(char32_t c, std::uint32_t mask) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0;
}

}  // namespace

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_numeric(char32_t c) { return in_categories(c, U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK); }

bool is_alphanumeric(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeric(c);
}

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         in_categories(c, U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK) ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_JOIN_CONTROL);
}

bool is_punctuation(char32_t c) {
  if (c < 0x80) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  }
  return in_categories(c, U_GC_P_MASK);
}

bool is_combining_mark(char32_t c) { return in_categories(c, U_GC_M_MASK); }

void append_lowercase(std::vector<char32_t>& out, char32_t c) {
  // The one unconditional multi-character lower-case mapping of SpecialCasing.txt.
  if (c == 0x0130) {
    out.push_back(U'i');
    out.push_back(0x0307);
    return;
  }
  out.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

namespace {

const icu::Normalizer2* normalizer_for(NormalForm form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case NormalForm::kNfc:
      n = icu::Normalizer2::getNFCInstance(status);
      break;
    case NormalForm::kNfd:
      n = icu::Normalizer2::getNFDInstance(status);
      break;
    case NormalForm::kNfkc:
      n = icu::Normalizer2::getNFKCInstance(status);
      break;
    case NormalForm::kNfkd:
      n = icu::Normalizer2::getNFKDInstance(status);
      break;
  }
  return U_SUCCESS(status) ? n : nullptr;
}

// Emits the normalisation of one segment (characters that interact only among themselves).
void emit_segment(const icu::Normalizer2& norm, const std::vector<char32_t>& segment,
                  std::vector<CharChange>& out) {
  icu::UnicodeString src;
  for (char32_t c : segment) src.append(static_cast<UChar32>(c));
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString dst = norm.normalize(src, status);
  std::vector<char32_t> chars;
  if (U_FAILURE(status)) {
    chars = segment;
  } else {
    for (int32_t i = 0; i < dst.length();) {
      const UChar32 c = dst.char32At(i);
      chars.push_back(static_cast<char32_t>(c));
      i += U16_LENGTH(c);
    }
  }
  const auto m = static_cast<std::int64_t>(segment.size());
  const auto n = static_cast<std::int64_t>(chars.size());
  for (std::int64_t k = 0; k < n; ++k) {
    std::int64_t change = 0;
    if (n >= m) {
      change = k < m ? 0 : 1;
    } else if (k == 0) {
      change = n - m;
    }
    out.push_back({chars[static_cast<std::size_t>(k)], change});
  }
  if (n == 0 && m > 0 && !out.empty()) {
    // A segment that vanished: the previous output character absorbs it.
    out.back().change -= m;
  }
}

}  // namespace

std::vector<CharChange> normalize_with_changes(std::string_view text, NormalForm form) {
  const std::vector<char32_t> chars = decode_chars(text);
  std::vector<CharChange> out;
  out.reserve(chars.size());
  const icu::Normalizer2* norm = normalizer_for(form);
  if (norm == nullptr) {
    for (char32_t c : chars) out.push_back({c, 0});
    return out;
  }
  const icu::UnicodeString whole = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  if (norm->isNormalized(whole, status) && U_SUCCESS(status)) {
    for (char32_t c : chars) out.push_back({c, 0});
    return out;
  }
  std::vector<char32_t> segment;
  for (char32_t c : chars) {
    if (!segment.empty() && norm->hasBoundaryBefore(static_cast<UChar32>(c))) {
      emit_segment(*norm, segment, out);
      segment.clear();
    }
    segment.push_back(c);
  }
  if (!segment.empty()) emit_segment(*norm, segment, out);
  return out;
}

}  // namespace velamor::tokenizer
