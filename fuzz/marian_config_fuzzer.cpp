// A config.json as a model host may serve it: read as JSON and its values taken by the key
// rule.
#include <cstddef>
#include <cstdint>
#include <string>

#include "marian/model_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  velamor::Result<nlohmann::ordered_json> document = velamor::parse_json_document(bytes);
  if (!document) return 0;
  (void)velamor::read_marian_config(*document);
  // The same document as a tokenizer.json root: the normalizer repair walks it too.
  (void)velamor::repair_tokenizer_normalizer(document.value());
  return 0;
}
