/*
 * Runs clean_translation_output over named cases, each giving an input and the whole expected
 * output. The cases cover trimming Unicode white space and removing replacement characters. They
 * also cover collapsing word groups or character groups that repeat three or more times in a row
 * into one copy.
 */
#include "translate/clean_output.h"

#include <gtest/gtest.h>

namespace velamor {
namespace {

// One named input with its expected output; the name becomes the suffix of the test's name.
struct CleanCase {
  const char* name;
  std::string input;
  std::string output;
};

class CleanTranslationOutput : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanTranslationOutput, CollapsesRunsOfThreeOrMore) {
  EXPECT_EQ(clean_translation_output(GetParam().input), GetParam().output);
}

// n copies of s joined with nothing, used to build character runs.
std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A single character repeated is not a group, so five 哈 stay, while six, being three copies of 哈哈,
// become 哈哈. Spaces count as characters, so "a ba ba b" is three copies of "a b". Text with
// nothing to collapse keeps its spacing, but after a collapse the words are rejoined with single
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanTranslationOutput,
    ::testing::Values(CleanCase{"blank", " \u3000\n", ""},
                      CleanCase{"trimmed", "  Hello there.  ", "Hello there."},
                      CleanCase{"word_run", "hello hello hello world", "hello world"},
                      CleanCase{"five_times", "go go go go go", "go"},
                      CleanCase{"longest_group_first", "a b a b a b a b a b a b", "a b a b"},
                      CleanCase{"pairs", "a b a b a b c", "a b c"},
                      CleanCase{"two_copies_stay", "hi hi there", "hi hi there"},
                      CleanCase{"words_rejoined_with_single_spaces", "x\t x\u3000 x  y", "x y"},
                      CleanCase{"no_change_keeps_spacing", "a  b\tc", "a  b\tc"},
                      CleanCase{"characters", times("哈", 6), "哈哈"},
                      CleanCase{"character_groups", times("好的", 4) + "吧", "好的吧"},
                      CleanCase{"five_characters_unchanged", times("哈", 5), times("哈", 5)},
                      CleanCase{"trailing_replacement", "Good morning\xEF\xBF\xBD", "Good morning"},
                      CleanCase{"replacement_inside",
                                "ab\xEF\xBF\xBD"
                                "c\xEF\xBF\xBE"
                                "d",
                                "abcd"},
                      CleanCase{"replacement_then_trim", "\xEF\xBF\xBD  ok  \xEF\xBF\xBD", "ok"},
                      CleanCase{"only_replacement", "\xEF\xBF\xBD", ""},
                      CleanCase{"spaces_are_characters", "a ba ba b", "a b"},
                      CleanCase{"word_run_of_four", "ab ab ab ab", "ab"},
                      CleanCase{"char_pass_after_word_pass_fails", "啊啊啊啊啊啊 ok", "啊啊 ok"},
                      CleanCase{"word_wins_over_chars", "哈哈哈 哈哈哈 哈哈哈", "哈哈哈"},
                      CleanCase{"run_in_middle", "I said no no no no to him", "I said no to him"},
                      CleanCase{"two_runs_same_length", "a a a b c c c", "a b c"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace velamor
