// Unicode character properties, from ICU's tables. Pure functions, safe from any thread.
#pragma once

namespace velamor {

// The White_Space property.
bool is_white_space(char32_t c);
// The Alphabetic property.
bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric(char32_t c);
// Alphabetic or numeric.
bool is_alphanumeric(char32_t c);

}  // namespace velamor
