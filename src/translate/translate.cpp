#include "translate/translate.h"

#include <exception>

#include "marian/generate.h"
#include "text/unicode_text.h"
#include "translate/clean_output.h"
#include "translate/languages.h"
#include "translate/model_cache.h"

namespace velamor {
namespace {

Result<std::string> translate_hops(const std::string& text, const std::string& src,
                                   const std::string& tgt) {
  const std::string t(trim_white_space(text));
  if (t.empty()) return std::string();
  if (is_same_language(src, tgt)) return t;

  Result<std::vector<TranslationHop>> hops = route_translation_pair(src, tgt);
  if (!hops) return Err{hops.error()};

  // Hops pass their output on exactly as decoded; only the last one is cleaned.
  std::string current = t;
  for (const TranslationHop& hop : *hops) {
    Result<std::shared_ptr<const TranslationModel>> model =
        obtain_translation_model(hop.source, hop.target);
    if (!model) return Err{model.error()};
    Result<std::string> out = marian_generate(**model, current);
    if (!out) return Err{out.error()};
    current = std::move(out).value();
  }
  return clean_translation_output(current);
}

}  // namespace

Result<std::string> translate_offline(const std::string& text, const std::string& src,
                                      const std::string& tgt) {
  try {
    return translate_hops(text, src, tgt);
  } catch (const std::exception& e) {
    // Out of memory and the like: the locks it passed through are poisoned by now; the caller
    // gets a text instead of an exception on its pool thread.
    return Err{e.what()};
  }
}

}  // namespace velamor
