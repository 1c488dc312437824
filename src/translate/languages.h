// Language codes of the translation engine: the short codes of recognition, the 32 target codes of
// the target setting, and the ten model languages of the opus-mt models (always paired with
// English). Every function here is safe from any thread; only set_target_language and
// translation_target_language take a lock (TARGET_LANGUAGE's, for one copy or one assignment).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velamor {

// The target codes, stored and passed on with exactly this capitalisation.
inline constexpr std::array<std::string_view, 32> TARGET_CODES = {
    "zho_Hans", "zho_Hant", "yue_Hant", "eng_Latn", "spa_Latn", "fra_Latn", "deu_Latn", "jpn_Jpan",
    "kor_Hang", "rus_Cyrl", "arb_Arab", "por_Latn", "ita_Latn", "vie_Latn", "tha_Thai", "ind_Latn",
    "zsm_Latn", "hin_Deva", "tur_Latn", "nld_Latn", "pol_Latn", "ukr_Cyrl", "swe_Latn", "ell_Grek",
    "ces_Latn", "ron_Latn", "hun_Latn", "dan_Latn", "fin_Latn", "nor_Latn", "heb_Hebr", "tgl_Latn"};

// The key both alias tables are looked up with: White_Space trimmed at both ends, fully
// lower-cased, every "_" replaced by "-".
std::string language_lookup_key(std::string_view code);

// The canonical code of any code or regional form: "zh-CN", "zh-TW" or one of 29 two-letter
// codes; anything unlisted (the empty text and "auto" included) gives "zh-CN".
std::string normalize_language_code(const std::string& code);

// The model language ("zh", "en", "ja", "ko", "fr", "de", "es", "ru", "it", "ar") of a code,
// or nullopt when no model speaks it.
std::optional<std::string> opus_language(const std::string& code);

// Whether a sentence in `src` needs no translation into `tgt`.
bool is_same_language(const std::string& src, const std::string& tgt);

// One of TARGET_CODES for a code, regional form or English language name; "zho_Hans" otherwise.
std::string normalize_target_language(const std::string& language);

// Body of the command "set_target_language": stores the mapped code, or clears the setting.
void set_target_language(std::optional<std::string> language);

// The target code for one final sentence recognised in `recognised_language`. A Chinese
// sentence never goes to a Chinese target: it goes to "eng_Latn" instead.
std::string translation_target_language(const std::string& recognised_language);

// One step of a translation: a pair of model languages with a model of its own.
struct TranslationHop {
  std::string source;
  std::string target;
  bool operator==(const TranslationHop&) const = default;
};

// The one or two hops (direct, or through English) that translate src into tgt, or the text
// saying why no offline translation exists for the pair. A source must be one of the codes of
// the routing table that name a model language: anything unlisted ("sr", "auto", "") is refused
// as an unsupported source rather than routed as Chinese; the target side keeps the default.
Result<std::vector<TranslationHop>> route_translation_pair(const std::string& src,
                                                           const std::string& tgt);

}  // namespace velamor
