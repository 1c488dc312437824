// JSON text for the page and the bridges, for any nlohmann::basic_json value. The header does
// not include the JSON library: the caller has it already.
#pragma once

#include <string>

namespace velamor {

// The compact text of `value`. Strings may hold bytes that are not UTF-8 (a path, a lower
// layer's message): they become U+FFFD instead of failing the dump. `ascii` escapes every
// character beyond ASCII as \uXXXX.
template <typename Json>
std::string json_text(const Json& value, bool ascii = false) {
  return value.dump(-1, ' ', ascii, Json::error_handler_t::replace);
}

}  // namespace velamor
