// Cutting long texts into pieces a model takes, with a counter that gives every word (and every
// Han character) one id and adds the end token.
#include "translate/long_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.h"
#include "text/unicode_text.h"

namespace velamor {
namespace {

size_t words_and_han(std::string_view text) {
  size_t ids = 1;  // the end token
  for (std::string_view word : split_white_space(text)) {
    size_t han = 0;
    size_t other = 0;
    for (size_t i = 0; i < word.size();) {
      const char32_t c = next_utf8_char(word, i);
      (c >= U'\u3400' && c <= U'\u9FFF' ? han : other) += 1;
    }
    ids += han + (other > 0 ? 1 : 0);
  }
  return ids;
}

const IdCount COUNT = [](std::string_view text) -> Result<size_t> { return words_and_han(text); };

struct SplitCase {
  const char* name;
  std::string text;
  size_t max_ids;
  std::vector<std::string> pieces;  // empty: the error below
  const char* error = nullptr;
};

class SplitForModel : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitForModel, CutsAtSentenceEndsAndPacksThePieces) {
  const SplitCase& c = GetParam();
  Result<std::vector<std::string>> got = split_for_model(c.text, c.max_ids, COUNT);
  if (c.error != nullptr) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    return;
  }
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, c.pieces);
  for (const std::string& piece : *got) EXPECT_LE(words_and_han(piece), c.max_ids) << piece;
}

std::string repeated(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitForModel,
    ::testing::Values(
        // Up to the limit the text is one piece, exactly as given.
        SplitCase{"fits", "  one two. three  ", 6, {"  one two. three  "}},
        SplitCase{"sentences",
                  "One two three. Four five six! Seven eight nine? Ten",
                  5,
                  {"One two three.", "Four five six!", "Seven eight nine?", "Ten"}},
        // 3.14 and example.com are no sentence ends; a closing quote stays with its sentence.
        SplitCase{"inner_dots_and_quotes",
                  "Pi is 3.14 today. He said \"go home.\" Visit example.com now",
                  5,
                  {"Pi is 3.14 today.", "He said \"go home.\"", "Visit example.com now"}},
        SplitCase{"han_sentence_ends",
                  "你好世界。再见朋友！明天见",
                  6,
                  {"你好世界。", "再见朋友！", "明天见"}},
        SplitCase{"line_breaks",
                  "one two three\nfour five six\n\nseven",
                  5,
                  {"one two three", "four five six", "seven"}},
        // A sentence with too many ids is cut at its commas, then at white space.
        SplitCase{"clause_marks",
                  "alpha beta gamma, delta epsilon zeta, eta theta.",
                  5,
                  {"alpha beta gamma,", "delta epsilon zeta,", "eta theta."}},
        // Each word counts with an end token of its own, so packing never overshoots.
        SplitCase{"white_space", "a b c d e f g h", 4, {"a b", "c d", "e f", "g h"}},
        // Small sentences are packed together up to PIECE_IDS ids, the spacing kept.
        SplitCase{"packing",
                  repeated("aa bb.  ", 40),
                  70,
                  {repeated("aa bb.  ", 21).substr(0, 21 * 8 - 2),
                   repeated("aa bb.  ", 19).substr(0, 19 * 8 - 2)}},
        SplitCase{
            "no_mark_in_a_long_stretch", "零一二三四五六七八九", 5, {}, SENTENCE_TOO_LONG_ERROR}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SplitForModel, CounterErrorsPassUnchanged) {
  const IdCount failing = [](std::string_view text) -> Result<size_t> {
    if (text.find("bad") != std::string_view::npos) return Err{"cannot encode"};
    return words_and_han(text);
  };
  EXPECT_EQ(split_for_model("bad", 5, failing).error(), "cannot encode");
  EXPECT_EQ(split_for_model("one two three four. five bad six seven", 4, failing).error(),
            "cannot encode");
  EXPECT_TRUE(split_for_model("one two three four. five six", 4, failing));
}

}  // namespace
}  // namespace velamor
