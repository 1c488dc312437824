// UTF-8 text helpers: White_Space trimming and splitting, full lower-casing, and iteration over
// the characters. Pure functions, safe from any thread. Ill-formed bytes count as characters of
// their own that are never white space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velamor {

// The text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);

// The words of the text: maximal runs of characters that are not White_Space.
std::vector<std::string_view> split_white_space(std::string_view text);

// Full, locale-independent Unicode lower-casing (ß stays, İ becomes i + U+0307, a final Σ becomes
// ς). Ill-formed bytes are kept as they are.
std::string lower_case_full(std::string_view text);

// The characters (Unicode scalar values) of the text, each as its bytes. An ill-formed byte is a
// character of one byte.
std::vector<std::string_view> utf8_characters(std::string_view text);

}  // namespace velamor
