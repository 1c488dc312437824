/*
 * Cleans a model's output: trims it, strips U+FFFD and U+FFFE, then applies at most one collapse
 * pass. The pass runs over white-space-separated words first and, only when no word group repeats,
 * over UTF-8 characters. Both levels share collapse_pass, which copies items through and keeps one
 * copy of each run of three or more equal groups.
 */
#include "translate/clean_output.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "text/unicode_text.h"

namespace velamor {
namespace {

constexpr size_t MAX_WORD_GROUP = 12;
constexpr size_t MAX_CHAR_GROUP = 16;
constexpr size_t MIN_CHARS_FOR_CHAR_PASS = 6;

using Items = std::vector<std::string_view>;

bool groups_equal(const Items& x, size_t a, size_t b, size_t n) {
  return std::equal(x.begin() + static_cast<std::ptrdiff_t>(a),
                    x.begin() + static_cast<std::ptrdiff_t>(a + n),
                    x.begin() + static_cast<std::ptrdiff_t>(b));
}

// Reduces every run of three or more consecutive copies of a group of n items to one copy.
// Returns whether anything changed.
bool collapse_pass(const Items& x, size_t n, Items& out) {
  out.clear();
  bool changed = false;
  const size_t m = x.size();
  size_t i = 0;
  while (i < m) {
    // Example with n = 2 over a b a b a b a b c: three copies start at 0, so a b is emitted; the
    // inner loop finds a fourth copy at 6, so j = 2 and i jumps to 8, giving a b c. Two copies
    // alone are kept.
    if (i + 3 * n <= m && groups_equal(x, i, i + n, n) && groups_equal(x, i + n, i + 2 * n, n)) {
      out.insert(out.end(), x.begin() + static_cast<std::ptrdiff_t>(i),
                 x.begin() + static_cast<std::ptrdiff_t>(i + n));
      size_t j = i;
      while (j + 4 * n <= m && groups_equal(x, j + 3 * n, i, n)) j += n;
      i = j + 3 * n;
      changed = true;
    } else {
      out.push_back(x[i]);
      ++i;
    }
  }
  return changed;
}

std::string remove_all(std::string text, std::string_view what) {
  size_t pos;
  while ((pos = text.find(what)) != std::string::npos) text.erase(pos, what.size());
  return text;
}

}  // namespace

std::string clean_translation_output(const std::string& text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  // U+FFFD, then U+FFFE. Their encodings cannot start inside another character, so a byte
  // search finds exactly the characters.
  std::string without =
      remove_all(remove_all(std::string(trimmed), "\xEF\xBF\xBD"), "\xEF\xBF\xBE");
  const std::string c(trim_white_space(without));

  Items out;
  const Items words = split_white_space(c);
  if (words.size() >= 3) {
    // The largest group is tried first and the first pass that changes anything is returned, so
    // smaller repeats inside it stay. Joining with single spaces keeps the original spacing only
    // when nothing collapses.
    for (size_t n = std::min(words.size() / 3, MAX_WORD_GROUP); n >= 1; --n) {
      if (collapse_pass(words, n, out)) {
        std::string joined;
        for (size_t i = 0; i < out.size(); ++i) {
          if (i > 0) joined.push_back(' ');
          joined.append(out[i]);
        }
        return joined;
      }
    }
  }

  const Items chars = utf8_characters(c);
  if (chars.size() < MIN_CHARS_FOR_CHAR_PASS) return c;
  // n stops at 2, so a run of one repeated character is left alone; "hahaha" (6 characters)
  // collapses with n = 2 to "ha".
  for (size_t n = std::min(chars.size() / 3, MAX_CHAR_GROUP); n >= 2; --n) {
    if (collapse_pass(chars, n, out)) {
      std::string joined;
      for (std::string_view ch : out) joined.append(ch);
      return joined;
    }
  }
  return c;
}

}  // namespace velamor
