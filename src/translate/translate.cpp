#include "translate/translate.h"

#include <exception>

#include "marian/generate.h"
#include "text/unicode_text.h"
#include "translate/clean_output.h"
#include "translate/languages.h"
#include "translate/long_text.h"
#include "translate/model_cache.h"

namespace velamor {
namespace {

// One hop: the text as one piece when the model takes it, else piece by piece, the
// translations joined (without a space for Chinese).
Result<std::string> translate_pieces(const TranslationModel& model, const std::string& text,
                                     const std::string& target) {
  const IdCount count = [&model](std::string_view piece) {
    return marian_input_ids(model, std::string(piece));
  };
  Result<std::vector<std::string>> pieces =
      split_for_model(text, marian_max_input_ids(model), count);
  if (!pieces) return Err{pieces.error()};
  if (pieces->size() == 1) return marian_generate(model, pieces->front());
  const char* separator = target == "zh" ? "" : " ";
  std::string joined;
  for (const std::string& piece : *pieces) {
    Result<std::string> out = marian_generate(model, piece);
    if (!out) return Err{out.error()};
    if (out->empty()) continue;
    if (!joined.empty()) joined += separator;
    joined += *out;
  }
  return joined;
}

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
    Result<std::string> out = translate_pieces(**model, current, hop.target);
    if (!out && is_model_file_error(out.error())) {
      return Err{discard_translation_model(hop.source, hop.target, *model, out.error())};
    }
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
