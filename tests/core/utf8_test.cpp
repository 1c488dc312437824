/*
 * Tests the UTF-8 helpers: single-character decoding, validation, lossy decoding to UTF-32,
 * encoding, and stepping back to a character start. The steps helper walks a text by each decoded
 * length, giving the per-step view the tests compare against. Well-formed cases check each
 * sequence length at its edges and round-trip through encode_utf8. Ill-formed cases pin the exact
 * length of every step.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velamor {
namespace {

// One decode result: the code point, the bytes it consumed, and whether the sequence was well
// formed.
struct Step {
  char32_t value;
  std::size_t length;
  bool valid;
};

// The decoding steps of the whole text.
std::vector<Step> steps(std::string_view text) {
  std::vector<Step> out;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8_char(text, i);
    out.push_back({c.value, c.length, c.valid});
    // Progress depends on decode_utf8_char consuming at least one byte at every offset.
    i += c.length;
  }
  return out;
}

TEST(Utf8, DecodesEachWellFormedLengthAndItsEdges) {
  struct Case {
    const char* bytes;
    char32_t value;
  };
  // The lowest and highest value of each encoded length, plus the values just below and above the
  // surrogate range.
  const Case cases[] = {
      {"\x7F", 0x7F},
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xED\x9F\xBF", 0xD7FF},
      {"\xEE\x80\x80", 0xE000},
      {"\xEF\xBF\xBF", 0xFFFF},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const Case& c : cases) {
    const std::string_view text(c.bytes);
    const auto got = steps(text);
    ASSERT_EQ(got.size(), 1u) << text;
    EXPECT_TRUE(got[0].valid) << text;
    EXPECT_EQ(got[0].value, c.value) << text;
    EXPECT_EQ(got[0].length, text.size()) << text;
    EXPECT_TRUE(is_valid_utf8(text)) << text;
    // Both checks must agree with the decoder: the length for the value, and an exact round trip
    // back to the same bytes.
    EXPECT_EQ(utf8_length(c.value), text.size()) << text;
    EXPECT_EQ(encode_utf8(std::u32string(1, c.value)), text);
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ascii, 中文 and 😀"));
}

// Every ill-formed sequence is refused and decodes as its maximal well-formed prefix.
TEST(Utf8, IllFormedSequencesAreMaximalSubparts) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::size_t> lengths;  // of the steps: all ill-formed but the ASCII ones
  };
  const Case cases[] = {
      {"lone continuation", "\x80", {1}},
      {"overlong two-byte lead", "\xC0\xAF", {1, 1}},
      {"overlong three-byte form", "\xE0\x80\xAF", {1, 1, 1}},
      {"overlong four-byte form", "\xF0\x80\x80\xAF", {1, 1, 1, 1}},
      {"surrogate", "\xED\xA0\x80", {1, 1, 1}},
      {"past U+10FFFF", "\xF4\x90\x80\x80", {1, 1, 1, 1}},
      {"lead past F4", "\xF5\x80", {1, 1}},
      {"byte FF", "\xFF", {1}},
      {"truncated three-byte", "\xE4\xBD", {2}},
      {"truncated four-byte then ASCII", "\xF0\x9F\x98(", {3, 1}},
      {"broken in the middle", "\xF0\x28\x8C\x28", {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(is_valid_utf8(c.bytes)) << c.name;
    std::vector<std::size_t> lengths;
    std::size_t at = 0;
    for (const Step& s : steps(c.bytes)) {
      // The expectation comes from the first byte of each step. An ASCII byte is valid and decodes
      // to itself, and any other start yields U+FFFD. For "truncated four-byte then ASCII", one
      // 3-byte replacement is followed by '(' as a valid step of 1.
      const auto first = static_cast<unsigned char>(c.bytes[at]);
      EXPECT_EQ(s.valid, first < 0x80) << c.name << " at " << at;
      EXPECT_EQ(s.value, first < 0x80 ? char32_t{first} : char32_t{0xFFFD}) << c.name;
      lengths.push_back(s.length);
      at += s.length;
    }
    EXPECT_EQ(lengths, c.lengths) << c.name;
  }
}

TEST(Utf8, LossyDecodingReplacesEachSubpartOnce) {
  EXPECT_EQ(decode_utf8("a\xE4\xBD"
                        "b\xFF"),
            U"a\uFFFDb\uFFFD");
  // Each of the three bytes is its own subpart, matching the {1, 1, 1} lengths above.
  EXPECT_EQ(decode_utf8("\xED\xA0\x80"), U"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(decode_utf8("中😀"), U"中😀");
  // A truncated tail becomes a single replacement character, not one per byte.
  EXPECT_EQ(encode_utf8(decode_utf8("x\xF0\x9F\x98")), "x\xEF\xBF\xBD");
  // Starting at 1 skips the 'a'. The two-byte character is read, and i moves from 1 to 3.
  std::size_t i = 1;
  EXPECT_EQ(next_utf8_char("a\xC3\xA9", i), U'é');
  EXPECT_EQ(i, 3u);
}

TEST(Utf8, CharStartStepsBackOverContinuationBytes) {
  const std::string text = "a中😀";  // 1 + 3 + 4 bytes
  EXPECT_EQ(utf8_char_start(text, 0), 0u);
  EXPECT_EQ(utf8_char_start(text, 1), 1u);
  // Offset 3 is a continuation byte inside the 3-byte character that begins at 1.
  EXPECT_EQ(utf8_char_start(text, 3), 1u);
  EXPECT_EQ(utf8_char_start(text, 4), 4u);
  EXPECT_EQ(utf8_char_start(text, 7), 4u);
  // Nothing but continuation bytes: back to the start.
  EXPECT_EQ(utf8_char_start("\x80\x80\x80\x80\x80", 4), 0u);
}

}  // namespace
}  // namespace velamor
