/*
 * Answers Unicode property questions about one code point, each through a single ICU property
 * lookup.
 */
#include "text/char_properties.h"

#include <unicode/uchar.h>

namespace velamor {

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric(char32_t c) {
  // Nl and No count too, so letter-like numbers such as Roman numerals are numeric.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) !=
         0;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

}  // namespace velamor
