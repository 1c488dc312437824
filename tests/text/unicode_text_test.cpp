#include "text/unicode_text.h"

#include <gtest/gtest.h>

namespace velamor {
namespace {

TEST(UnicodeText, TrimsUnicodeWhiteSpaceOnly) {
  // U+3000 ideographic space, U+00A0 no-break space, U+2029 paragraph separator, U+0085 NEL.
  EXPECT_EQ(trim_white_space("\u3000\u00a0 zh_TW\t\u2029\u0085"), "zh_TW");
  EXPECT_EQ(trim_white_space(" \n\t "), "");
  EXPECT_EQ(trim_white_space(""), "");
  // U+200B (zero width space) and U+FEFF are not White_Space.
  EXPECT_EQ(trim_white_space("\u200b x \ufeff"), "\u200b x \ufeff");
  // Ill-formed bytes are never white space and never swallowed.
  EXPECT_EQ(trim_white_space(" \xff a \x80 "), "\xff a \x80");
  EXPECT_EQ(trim_white_space("\xe3\x80"), "\xe3\x80");  // a truncated U+3000
  // A run of stray continuation bytes before trailing white space stays whole.
  EXPECT_EQ(trim_white_space("x\x80\x80\x80\x80\u3000"), "x\x80\x80\x80\x80");
}

TEST(UnicodeText, SplitsAtRunsOfWhiteSpace) {
  const auto words = split_white_space("  hello\u3000\u3000world \n 你好 ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "hello");
  EXPECT_EQ(words[1], "world");
  EXPECT_EQ(words[2], "你好");
  EXPECT_TRUE(split_white_space(" \t ").empty());
}

TEST(UnicodeText, LowerCasesFullyWithoutLocale) {
  EXPECT_EQ(lower_case_full("ZHO_HANS"), "zho_hans");
  EXPECT_EQ(lower_case_full("\u0130"), "i\u0307");  // İ has a two-character lower case
  EXPECT_EQ(lower_case_full("\u039f\u0394\u039f\u03a3"),
            "\u03bf\u03b4\u03bf\u03c2");  // final sigma
  EXPECT_EQ(lower_case_full("Straße"), "straße");
  EXPECT_EQ(lower_case_full("ＥＮ"), "ｅｎ");  // fullwidth letters
  EXPECT_EQ(lower_case_full(""), "");
}

TEST(UnicodeText, CharactersAreScalarValues) {
  const auto chars = utf8_characters("a哈\U0001F600\xff");
  ASSERT_EQ(chars.size(), 4u);
  EXPECT_EQ(chars[1], "哈");
  EXPECT_EQ(chars[2], "\U0001F600");
  EXPECT_EQ(chars[3], "\xff");
}

}  // namespace
}  // namespace velamor
