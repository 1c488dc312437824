/*
 * Sorts text by writing system and screens recognised text for noise. script_of_text counts
 * letters per script and picks the largest class; script_of_language and language_from_script map
 * between language codes and scripts; is_junk_text, is_hallucination and collapse_repetition
 * reject or shorten output. Text is decoded from UTF-8 to code points before it is counted or
 * compared, so lengths and repetition units are in characters rather than bytes, and invalid bytes
 * become U+FFFD, which is_junk_text rejects. No function keeps state.
 */
#include "audio/text_filters.h"

#include <algorithm>
#include <vector>

#include "audio/char_classes.h"
#include "core/utf8.h"
#include "text/char_properties.h"
#include "text/unicode_text.h"

namespace velamor {

std::string_view script_name(Script script) {
  switch (script) {
    case Script::Ja:
      return "ja";
    case Script::Han:
      return "han";
    case Script::Hangul:
      return "hangul";
    case Script::Cyrillic:
      return "cyrillic";
    case Script::Arabic:
      return "arabic";
    case Script::Devanagari:
      return "devanagari";
    case Script::Thai:
      return "thai";
    case Script::Latin:
      return "latin";
    case Script::None:
      return "none";
  }
  // Reached only for a value outside the listed enumerators.
  return "none";
}

Script script_of_text(std::string_view text) {
  size_t kana = 0, han = 0, hangul = 0, cyrillic = 0, arabic = 0, devanagari = 0, thai = 0,
         latin = 0;
  // Each character counts toward at most one class, tested in this order, so kana are claimed
  // before ideographs; digits, punctuation and white space count nowhere. The 0x0590 to 0x06FF
  // range also takes the Hebrew block.
  for (char32_t c : decode_utf8(text)) {
    if (is_kana(c))
      ++kana;
    else if (is_cjk_ideograph(c))
      ++han;
    else if (is_hangul(c))
      ++hangul;
    else if (c >= 0x0400 && c <= 0x04FF)
      ++cyrillic;
    else if (c >= 0x0590 && c <= 0x06FF)
      ++arabic;
    else if (c >= 0x0900 && c <= 0x097F)
      ++devanagari;
    else if (c >= 0x0E00 && c <= 0x0E7F)
      ++thai;
    else if ((c < 0x80 && is_ascii_letter(c)) || (c >= 0xAA && is_alphabetic(c)))
      ++latin;
  }
  // Kana win when 4 × kana ≥ han: 2 kana with 8 ideographs gives 8 ≥ 8, Ja; 2 kana with 9
  // ideographs fails, and since kana are not in the list below, Han wins.
  if (kana > 0 && 4 * kana >= han) return Script::Ja;
  const std::pair<Script, size_t> order[] = {
      {Script::Han, han},       {Script::Hangul, hangul}, {Script::Cyrillic, cyrillic},
      {Script::Arabic, arabic}, {Script::Thai, thai},     {Script::Devanagari, devanagari},
      {Script::Latin, latin}};
  Script best = Script::None;
  size_t best_count = 0;
  for (const auto& [script, count] : order) {
    // Using >= lets a later entry take a tie (han 3, latin 3 gives Latin); count > 0 keeps None
    // when no letter was counted.
    if (count > 0 && count >= best_count) {
      best = script;
      best_count = count;
    }
  }
  return best;
}

// Codes are compared exactly, so "zh-CN" or "ZH" fall through to Latin.
Script script_of_language(std::string_view code) {
  if (code == "zh" || code == "yue") return Script::Han;
  if (code == "ja") return Script::Ja;
  if (code == "ko") return Script::Hangul;
  if (code == "ru" || code == "uk" || code == "bg" || code == "sr") return Script::Cyrillic;
  if (code == "ar" || code == "fa" || code == "ur" || code == "he") return Script::Arabic;
  if (code == "th") return Script::Thai;
  if (code == "hi" || code == "mr" || code == "ne") return Script::Devanagari;
  return Script::Latin;
}

// Any single matching character decides, in this order, so one kana makes "ja" even in mostly
// Chinese text, unlike the one-fifth rule of script_of_text. Ideographs are tested after Cyrillic
// and Arabic. The Arabic test here starts at 0x0600, so Hebrew, Thai and Devanagari text keep the
// detected code.
std::string language_from_script(std::string_view detected, std::string_view text) {
  const std::u32string chars = decode_utf8(trim_text(text));
  // The detected code is returned as given, even when it is empty or "auto".
  if (chars.empty()) return std::string(detected);
  auto any = [&](auto pred) { return std::any_of(chars.begin(), chars.end(), pred); };
  if (any(is_kana)) return "ja";
  if (any(is_hangul)) return "ko";
  if (any([](char32_t c) { return c >= 0x0400 && c <= 0x04FF; })) return "ru";
  if (any([](char32_t c) { return c >= 0x0600 && c <= 0x06FF; })) return "ar";
  if (any(is_cjk_ideograph)) return "zh";
  if (detected.empty() || detected == "auto") return "en";
  return std::string(detected);
}

namespace {

bool has_replacement(const std::u32string& chars) {
  return std::any_of(chars.begin(), chars.end(),
                     [](char32_t c) { return c == 0xFFFD || c == 0xFFFE; });
}

bool has_alphanumeric(const std::u32string& chars) {
  return std::any_of(chars.begin(), chars.end(), is_alphanumeric);
}

// Only the case changes made by ascii_lower are ignored; other letters must match exactly.
bool same_ignoring_ascii_case(const std::u32string& a, const std::u32string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Runs of white space produce no empty words.
std::vector<std::u32string> split_words(const std::u32string& chars) {
  std::vector<std::u32string> words;
  std::u32string word;
  for (char32_t c : chars) {
    if (is_white_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// True when the first k words appear twice more right after themselves, for k from 1 to 8: "go go
// go home" matches at k = 1. Only loops that start at the first word are found.
bool has_word_loop(const std::u32string& chars) {
  const std::vector<std::u32string> words = split_words(chars);
  const size_t count = words.size();
  if (count <= 2) return false;
  for (size_t k = 1; k <= std::min<size_t>(count, 8); ++k) {
    // A loop needs three copies, so k is limited to count / 3 and the indexes up to 3k − 1 stay in
    // range.
    if (3 * k > count) continue;
    bool loop = true;
    for (size_t j = 0; j < k && loop; ++j) {
      loop = same_ignoring_ascii_case(words[k + j], words[j]) &&
             same_ignoring_ascii_case(words[2 * k + j], words[j]);
    }
    if (loop) return true;
  }
  return false;
}

// The same test over characters with units of 2 to 6, again only from the start: "hahaha!!"
// matches at n = 2. Units may contain spaces or punctuation.
bool has_char_loop(const std::u32string& c) {
  if (c.size() < 8) return false;
  for (size_t n = 2; n <= 6 && c.size() >= 3 * n; ++n) {
    if (std::equal(c.begin(), c.begin() + n, c.begin() + n) &&
        std::equal(c.begin(), c.begin() + n, c.begin() + 2 * n)) {
      return true;
    }
  }
  return false;
}

bool has_four_in_a_row(const std::u32string& c) {
  // Writing i + 3 < size rather than i < size − 3 keeps the loop from underflowing on strings
  // shorter than 3.
  for (size_t i = 0; i + 3 < c.size(); ++i) {
    if (!is_white_space(c[i]) && c[i] == c[i + 1] && c[i] == c[i + 2] && c[i] == c[i + 3]) {
      return true;
    }
  }
  return false;
}

std::u32string trimmed(const std::u32string& chars) {
  size_t begin = 0, end = chars.size();
  while (begin < end && is_white_space(chars[begin])) ++begin;
  while (end > begin && is_white_space(chars[end - 1])) --end;
  // An all-space string leaves begin == end and yields an empty string.
  return chars.substr(begin, end - begin);
}

}  // namespace

// Any one test rejects the text; the cheaper tests run first.
bool is_junk_text(std::string_view text) {
  const std::u32string chars = decode_utf8(trim_white_space(text));
  if (chars.empty()) return true;
  if (has_replacement(chars)) return true;
  if (!has_alphanumeric(chars)) return true;
  if (has_four_in_a_row(chars)) return true;
  if (has_word_loop(chars)) return true;
  return has_char_loop(chars);
}

bool is_hallucination(std::string_view text) {
  const std::string lowered = lower_case_full(trim_text(text));
  if (lowered.empty()) return true;
  // Phrases match as substrings anywhere, so a text merely containing "the end" or "mbc" is
  // treated as a hallucination.
  return std::any_of(
      HALLUCINATION_PHRASES.begin(), HALLUCINATION_PHRASES.end(),
      [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; });
}

// Units are tried shortest first, then at the earliest start, and the first run found is the only
// one collapsed. "hello hello hello world" finds "hello " at n = 6 with count 3, keeps one copy,
// then appends the tail "world" (5 characters), giving "hello world".
std::string collapse_repetition(std::string_view text) {
  const std::u32string c = decode_utf8(trim_white_space(text));
  const size_t len = c.size();
  // Below 6 characters no unit of 2 or more can occur three times.
  if (len < 6) return encode_utf8(c);
  const size_t max_unit = std::min<size_t>(len / 3, 40);
  for (size_t n = 2; n <= max_unit; ++n) {
    for (size_t i = 0; i + 3 * n <= len; ++i) {
      // count grows while the next n characters repeat the unit, so four copies give count 4 and
      // all but the first are removed.
      size_t count = 1;
      while (i + (count + 1) * n <= len &&
             std::equal(c.begin() + i, c.begin() + i + n, c.begin() + i + count * n)) {
        ++count;
      }
      if (count < 3) continue;
      const std::u32string unit = c.substr(i, n);
      // A unit with no letter or digit, such as "..", is passed over and the search goes on.
      if (!has_alphanumeric(unit)) continue;
      std::u32string result = c.substr(0, i + n);
      const std::u32string tail = c.substr(i + count * n);
      // A tail of 7 or more trimmed characters is dropped entirely; a shorter one keeps its
      // leading space so the words stay apart.
      if (trimmed(tail).size() < 7) {
        size_t end = tail.size();
        while (end > 0 && is_white_space(tail[end - 1])) --end;
        result += tail.substr(0, end);
      }
      return encode_utf8(trimmed(result));
    }
  }
  return encode_utf8(c);
}

std::string utf8_lossy(std::string_view bytes) { return encode_utf8(decode_utf8(bytes)); }

std::string trim_text(std::string_view text) { return utf8_lossy(trim_white_space(text)); }

}  // namespace velamor
