// A tokenizer.json as a model host may serve it, on the loader's whole road: read as JSON, the
// normalizer repaired, written back and built into a tokenizer. A tokenizer that builds then
// encodes and decodes a few texts, as a translation does with what the recogniser heard.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "marian/translation_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  velamor::Result<velamor::Tokenizer> tokenizer = velamor::tokenizer_from_file_bytes(bytes);
  if (!tokenizer) return 0;
  static constexpr std::string_view TEXTS[] = {
      "",
      "Hello world, this is a test.",
      "  spaces   and\ttabs\n",
      "\xE4\xBB\x8A\xE5\xA4\xA9\xE5\xBC\x80\xE4\xBC\x9A\xE3\x80\x82",  // 今天开会。
      "Cafe\xCC\x81 \xEF\xBC\xA1\xEF\xBC\xA2 \xF0\x9F\x98\x80 123,456",
      "</s> <unk> <pad>",
      "\xFF\xFE not UTF-8",
  };
  for (std::string_view text : TEXTS) {
    auto ids = tokenizer->encode(text, true);
    if (!ids) continue;
    (void)tokenizer->decode(*ids, true);
    (void)tokenizer->decode(*ids, false);
  }
  return 0;
}
