/*
 * Checks each character classifier against a table of code points. The table covers white space
 * outside ASCII, format characters that are not white space, a combining mark, letters, and
 * numbers of several general categories. For every entry, is_alphanumeric must equal alphabetic or
 * numeric.
 */
#include "text/char_properties.h"

#include <gtest/gtest.h>

namespace velamor {
namespace {

TEST(CharProperties, FollowUnicode) {
  struct Case {
    char32_t c;
    bool white, alphabetic, numeric;
  };
  const Case cases[] = {
      {U' ', true, false, false},    {0x0085, true, false, false},   // NEL
      {0x00A0, true, false, false},  {0x3000, true, false, false},   // no-break, ideographic
      {0x200B, false, false, false}, {0xFEFF, false, false, false},  // not White_Space
      {U'a', false, true, false},    {0x4E2D, false, true, false},   // 中
      {0x0301, false, false, false}, {0x0345, false, true, false},   // a mark; one Alphabetic
      {U'7', false, false, true},    {0x0663, false, false, true},   // Nd
      {0x2160, false, true, true},   {0x00B2, false, false, true},   // Ⅰ (Nl), ² (No)
      {U'_', false, false, false},   {0xFFFD, false, false, false},
  };
  for (const Case& c : cases) {
    // Each failure prints the code point in hex, since many of these characters are invisible or
    // combine with their neighbours.
    EXPECT_EQ(is_white_space(c.c), c.white) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_numeric(c.c), c.numeric) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_alphanumeric(c.c), c.alphabetic || c.numeric)
        << std::hex << static_cast<unsigned>(c.c);
  }
}

}  // namespace
}  // namespace velamor
