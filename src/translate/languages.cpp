/*
 * Maps free-form language codes to routing codes and target codes through two alias tables, each
 * scanned linearly with the key from language_lookup_key. The tables hold only lower-case,
 * hyphenated keys, so a code must pass through that key first. Routing codes give the opus-mt
 * model languages, and route_translation_pair chains them through English. The target setting is
 * one process-wide Guarded value, read by copy and written by replacement.
 */
#include "translate/languages.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/guarded.h"
#include "text/unicode_text.h"

namespace velamor {
namespace {

// The keys are compared byte for byte with the lookup key. The first row containing the key wins,
// so a key listed twice resolves to the earlier row.
struct AliasRow {
  std::string_view code;
  std::initializer_list<std::string_view> keys;
};

// Canonical codes for routing. The last keys of the rows from "zh-TW" and "th" on are the
// script-tagged forms of target codes that would otherwise fall to the "zh-CN" default: a stored
// target such as vie_Latn must route as Vietnamese (and be refused, having no model), not as
// Chinese.
const AliasRow CANONICAL_ROWS[] = {
    {"zh-CN", {"zh", "cmn", "zho", "zh-cn", "zh-hans", "zho-hans"}},
    {"zh-TW", {"yue", "zh-tw", "zh-hk", "zh-hant", "zho-hant", "yue-hant"}},
    {"en", {"en", "eng", "en-us", "en-gb", "eng-latn"}},
    {"ja", {"ja", "jpn", "ja-jp", "jpn-jpan"}},
    {"ko", {"ko", "kor", "ko-kr", "kor-hang"}},
    {"es", {"es", "spa", "es-es", "spa-latn"}},
    {"fr", {"fr", "fra", "fr-fr", "fra-latn"}},
    {"de", {"de", "deu", "de-de", "deu-latn"}},
    {"ru", {"ru", "rus", "ru-ru", "rus-cyrl"}},
    {"pt", {"pt", "por", "pt-br", "por-latn"}},
    {"it", {"it", "ita", "it-it", "ita-latn"}},
    {"ar", {"ar", "arb", "arb-arab"}},
    {"th", {"th", "tha", "tha-thai"}},
    {"vi", {"vi", "vie", "vie-latn"}},
    {"id", {"id", "ind", "ind-latn"}},
    {"ms", {"ms", "zsm", "zsm-latn"}},
    {"hi", {"hi", "hin", "hin-deva"}},
    {"tr", {"tr", "tur", "tur-latn"}},
    {"nl", {"nl", "nld", "nld-latn"}},
    {"pl", {"pl", "pol", "pol-latn"}},
    {"uk", {"uk", "ukr", "ukr-cyrl"}},
    {"sv", {"sv", "swe", "swe-latn"}},
    {"el", {"el", "ell", "ell-grek"}},
    {"cs", {"cs", "ces", "ces-latn"}},
    {"ro", {"ro", "ron", "ron-latn"}},
    {"hu", {"hu", "hun", "hun-latn"}},
    {"da", {"da", "dan", "dan-latn"}},
    {"fi", {"fi", "fin", "fin-latn"}},
    {"no", {"no", "nor", "nor-latn"}},
    {"he", {"he", "heb", "heb-hebr"}},
    {"tl", {"tl", "fil", "tgl", "tgl-latn"}},
};

// Unlike the routing table, "yue" here names Cantonese as its own target instead of Traditional
// Chinese, and English language names are accepted.
const AliasRow TARGET_ROWS[] = {
    {"zho_Hans", {"zh", "cmn", "zho", "zh-cn", "zh-hans", "chinese", "zho-hans"}},
    {"zho_Hant", {"zh-tw", "zh-hk", "zh-hant", "zho-hant"}},
    {"yue_Hant", {"yue", "cantonese"}},
    {"eng_Latn", {"en", "eng", "en-us", "en-gb", "english", "eng-latn"}},
    {"spa_Latn", {"es", "spa", "es-es", "es-419", "spanish", "spa-latn"}},
    {"fra_Latn", {"fr", "fra", "fr-fr", "french", "fra-latn"}},
    {"deu_Latn", {"de", "deu", "de-de", "german", "deu-latn"}},
    {"jpn_Jpan", {"ja", "jpn", "ja-jp", "japanese", "jpn-jpan"}},
    {"kor_Hang", {"ko", "kor", "ko-kr", "korean", "kor-hang"}},
    {"rus_Cyrl", {"ru", "rus", "ru-ru", "russian", "rus-cyrl"}},
    {"arb_Arab", {"ar", "arb", "arabic", "arb-arab"}},
    {"por_Latn", {"pt", "por", "pt-br", "pt-pt", "portuguese", "por-latn"}},
    {"ita_Latn", {"it", "ita", "it-it", "italian", "ita-latn"}},
    {"vie_Latn", {"vi", "vie", "vi-vn", "vietnamese"}},
    {"tha_Thai", {"th", "tha", "th-th", "thai"}},
    {"ind_Latn", {"id", "ind", "indonesian"}},
    {"zsm_Latn", {"ms", "zsm", "malay"}},
    {"hin_Deva", {"hi", "hin", "hindi"}},
    {"tur_Latn", {"tr", "tur", "turkish"}},
    {"nld_Latn", {"nl", "nld", "dutch"}},
    {"pol_Latn", {"pl", "pol", "polish"}},
    {"ukr_Cyrl", {"uk", "ukr", "ukrainian"}},
    {"swe_Latn", {"sv", "swe", "swedish"}},
    {"ell_Grek", {"el", "ell", "greek"}},
    {"ces_Latn", {"cs", "ces", "czech"}},
    {"ron_Latn", {"ro", "ron", "romanian"}},
    {"hun_Latn", {"hu", "hun", "hungarian"}},
    {"dan_Latn", {"da", "dan", "danish"}},
    {"fin_Latn", {"fi", "fin", "finnish"}},
    {"nor_Latn", {"no", "nor", "norwegian"}},
    {"heb_Hebr", {"he", "heb", "hebrew"}},
    {"tgl_Latn", {"tl", "fil", "tgl", "tagalog", "filipino"}},
};

// Takes the array by reference so that N, and with it the row count, comes from the table itself.
template <size_t N>
std::string_view look_up(const AliasRow (&rows)[N], const std::string& key,
                         std::string_view fallback) {
  for (const AliasRow& row : rows) {
    for (std::string_view k : row.keys) {
      if (k == key) return row.code;
    }
  }
  return fallback;
}

// Whether the key names a language of the routing table, rather than reaching "zh-CN" only as
// the default for anything unlisted.
bool is_listed_code(const std::string& key) {
  // The same scan as look_up, but it tells a real match from the fallback: "sr" gives false, while
  // look_up would return "zh-CN" for it.
  for (const AliasRow& row : CANONICAL_ROWS) {
    for (std::string_view k : row.keys) {
      if (k == key) return true;
    }
  }
  return false;
}

// Only ASCII letters are folded; every other byte must match exactly.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// "zh" is absent because opus_language maps "zh-CN" and "zh-TW" to it before asking.
bool is_model_language(std::string_view code) {
  for (std::string_view m : {"en", "ja", "ko", "fr", "de", "es", "ru", "it", "ar"}) {
    if (code == m) return true;
  }
  return false;
}

// Nine languages go into English but only seven come out of it: ja and ko are sources only. An en
// → en hop fails, since "en" is not among the sources.
bool is_supported_hop(const TranslationHop& hop) {
  auto in = [](const std::string& code, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), code) != set.end();
  };
  if (hop.target == "en")
    return in(hop.source, {"zh", "ja", "ko", "fr", "de", "es", "ru", "it", "ar"});
  return hop.source == "en" && in(hop.target, {"zh", "fr", "de", "es", "ru", "it", "ar"});
}

// TARGET_LANGUAGE: unset means "zho_Hans". A function-local static, so it exists whatever the
// order of static initialisation.
Guarded<std::optional<std::string>>& TARGET_LANGUAGE() {
  static Guarded<std::optional<std::string>> setting;
  return setting;
}

}  // namespace

// Example: "  Zho_Hans" gives "zho-hans", a key of both tables.
std::string language_lookup_key(std::string_view code) {
  std::string key = lower_case_full(trim_white_space(code));
  std::replace(key.begin(), key.end(), '_', '-');
  return key;
}

std::string normalize_language_code(const std::string& code) {
  // "pt_BR" gives "pt-br" and then "pt"; an unlisted code such as "sr" gives "zh-CN".
  return std::string(look_up(CANONICAL_ROWS, language_lookup_key(code), "zh-CN"));
}

std::optional<std::string> opus_language(const std::string& code) {
  std::string canonical = normalize_language_code(code);
  // Traditional Chinese and Cantonese (the "zh-TW" row) share the Chinese model. Through the
  // default, so does any unlisted code.
  if (canonical == "zh-CN" || canonical == "zh-TW") return std::string("zh");
  // A listed language without a model, such as "pt", gives nullopt.
  if (is_model_language(canonical)) return canonical;
  return std::nullopt;
}

bool is_same_language(const std::string& src, const std::string& tgt) {
  std::string s = lower_case_full(trim_white_space(src));
  // An empty or "auto" source is never the same language, so such text is always translated.
  if (s.empty() || s == "auto") return false;
  std::string a = normalize_language_code(src);
  std::string b = normalize_language_code(tgt);
  // a and b are both codes of the routing table, so for "en" against "eng_Latn" this compares "en"
  // with "en" and is true.
  if (!equals_ignore_ascii_case(a, b)) return false;
  if (a != "zh-CN") return true;
  // "zh-CN" is also the default for unlisted codes: only an explicit Simplified Chinese source
  // counts as the same language.
  std::replace(s.begin(), s.end(), '_', '-');
  // The same keys as the "zh-CN" row: "zh_Hans" counts, but "sr" (also "zh-CN" by default) does
  // not.
  for (std::string_view k : {"zh", "cmn", "zho", "zh-cn", "zh-hans", "zho-hans"}) {
    if (s == k) return true;
  }
  return false;
}

std::string normalize_target_language(const std::string& language) {
  return std::string(look_up(TARGET_ROWS, language_lookup_key(language), "zho_Hans"));
}

void set_target_language(std::optional<std::string> language) {
  std::optional<std::string> next;
  // Text that maps to nothing is stored as "zho_Hans" rather than refused; nullopt clears the
  // setting.
  if (language) next = normalize_target_language(*language);
  TARGET_LANGUAGE().replace(std::move(next));
}

std::string translation_target_language(const std::string& recognised_language) {
  std::string target = TARGET_LANGUAGE().copy().value_or("zho_Hans");
  // opus_language("yue_Hant") is "zh", so all three Chinese targets count here. An unlisted
  // recognised code also gives "zh", so "sr" with target "zho_Hans" returns "eng_Latn".
  if (opus_language(recognised_language) == "zh" && opus_language(target) == "zh") {
    return "eng_Latn";
  }
  return target;
}

Result<std::vector<TranslationHop>> route_translation_pair(const std::string& src,
                                                           const std::string& tgt) {
  // An unknown source ("sr", "auto" …) is refused, not translated as Chinese.
  std::optional<std::string> a;
  // Without this check an unlisted source would become "zh" through the "zh-CN" default.
  if (is_listed_code(language_lookup_key(src))) a = opus_language(src);
  if (!a) return Err{fmt::format("暂不支持离线翻译的源语言: {}", src)};
  std::optional<std::string> b = opus_language(tgt);
  if (!b) return Err{fmt::format("暂不支持离线翻译的目标语言: {}", tgt)};

  std::vector<TranslationHop> hops;
  // English on either side needs one direct hop; otherwise two, e.g. de → en and en → fr for "de"
  // to "fr".
  if (*a == "en" || *b == "en") {
    hops.push_back({*a, *b});
  } else {
    hops.push_back({*a, "en"});
    hops.push_back({"en", *b});
  }
  for (const TranslationHop& hop : hops) {
    // The first unsupported hop refuses the pair: "en" to "ja" gives the single hop en → ja,
    // refused because ja is no target out of English.
    if (!is_supported_hop(hop)) {
      return Err{fmt::format("暂不支持 {} → {} 的离线翻译", hop.source, hop.target)};
    }
  }
  return hops;
}

}  // namespace velamor
