/*
 * Unicode helpers for the tokenizer components: character classes with an ASCII fast path and ICU
 * properties above it, a lower-case mapping, and normalisation that also records alignment.
 * normalize_with_changes returns the text unchanged when ICU says it is already normalised.
 * Otherwise it cuts the text at ICU normalisation boundaries and hands each segment to
 * emit_segment. emit_segment normalises the segment on its own and gives each output character a
 * change count, so the counts of a segment sum to its output length minus its input length.
 */
#include "tokenizer/unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

namespace velamor::tokenizer {

std::pair<char32_t, std::size_t> char_before(std::string_view text, std::size_t end) {
  // Steps back from the last byte to its lead byte and decodes forward from there, so `end` must
  // be greater than zero and sit on a character boundary.
  const std::size_t start = utf8_char_start(text, end - 1);
  std::size_t i = start;
  return {next_utf8_char(text, i), start};
}

std::string to_utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

std::optional<char32_t> single_char(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  const char32_t c = next_utf8_char(text, i);
  // A leftover byte means a second character: for "ab" decoding stops at i = 1, not 2, so the
  // result is nullopt.
  if (i != text.size()) return std::nullopt;
  return c;
}

namespace {

bool in_categories(char32_t c, std::uint32_t mask) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0;
}

}  // namespace

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  // Beyond ASCII the class is built from ICU properties, so it follows the ICU data that is linked
  // in.
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         in_categories(c, U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK) ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_JOIN_CONTROL);
}

bool is_punctuation(char32_t c) {
  // These four ranges cover every printable ASCII character that is not a letter, digit or space,
  // so symbols such as '$', '+' or '<' count as punctuation here although Unicode files them under
  // S.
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
  // u_tolower is the simple one-to-one mapping, so U+0130 above is the only case that needs more
  // than one output character.
  out.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

namespace {

const icu::Normalizer2* normalizer_for(NormalForm form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case NormalForm::Nfc:
      n = icu::Normalizer2::getNFCInstance(status);
      break;
    case NormalForm::Nfd:
      n = icu::Normalizer2::getNFDInstance(status);
      break;
    case NormalForm::Nfkc:
      n = icu::Normalizer2::getNFKCInstance(status);
      break;
    case NormalForm::Nfkd:
      n = icu::Normalizer2::getNFKDInstance(status);
      break;
  }
  // Returns null when ICU cannot load its normalisation data; the caller then leaves the text
  // unchanged.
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
    // If ICU fails, the segment is passed through unchanged, so each character gets change 0.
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
    // Worked example, NFD of U+00E9 (m = 1) gives e and U+0301 (n = 2), with changes 0 and +1. NFC
    // of e and U+0301 (m = 2) gives U+00E9 (n = 1), whose change is 1 - 2 = -1. Either way the
    // changes sum to n - m.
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
  const std::u32string chars = decode_utf8(text);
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
  // The fast path also needs a successful status, since isNormalized reports false when it fails.
  if (norm->isNormalized(whole, status) && U_SUCCESS(status)) {
    for (char32_t c : chars) out.push_back({c, 0});
    return out;
  }
  std::vector<char32_t> segment;
  for (char32_t c : chars) {
    // A boundary before c means nothing earlier can combine with c, so the segments can be
    // normalised one at a time and give the same result as normalising the whole text.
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
