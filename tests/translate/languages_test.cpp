/*
 * Checks the language code functions of translate/languages. These cover normalizing codes to
 * short canonical forms or to script-tagged target keys, and mapping a code to its model language.
 * They also cover comparing source with target, the process-wide target setting, and routing a
 * pair through English, which yields hops or an error message.
 */
#include "translate/languages.h"

#include <gtest/gtest.h>

#include <set>

namespace velamor {
namespace {

// Case, underscore or hyphen, and surrounding Unicode white space do not matter, and regional
// forms collapse to the language. Unknown codes, empty and "auto" give zh-CN, and pt-pt is not
// read as pt.
TEST(Languages, NormalizeLanguageCode) {
  const std::pair<const char*, const char*> cases[] = {
      {"zh_TW", "zh-TW"},
      {" ZH_tw \t", "zh-TW"},
      {"\u3000Zh-Tw\u3000", "zh-TW"},
      {"zho_Hant", "zh-TW"},
      {"yue", "zh-TW"},
      {"en-us", "en"},
      {"EN-US", "en"},
      {"En-Us", "en"},
      {"fil", "tl"},
      {"", "zh-CN"},
      {"auto", "zh-CN"},
      {"pt-pt", "zh-CN"},
      {"pt-br", "pt"},
      {"zho_Hans", "zh-CN"},
      {"ZHO-HANS", "zh-CN"},
      {"eng_Latn", "en"},
      {"jpn_Jpan", "ja"},
      {"kor_Hang", "ko"},
      {"arb_Arab", "ar"},
      {"ar", "ar"},
      {"he", "he"},
      {"sw", "zh-CN"},
      {"zh-", "zh-CN"},
      {"z", "zh-CN"},
      {"\u0130T", "zh-CN"},  // "i̇t" after full lower-casing is not "it"
      // Script-tagged keys of the other target codes route by their language.
      {"vie_Latn", "vi"},
      {"tha_Thai", "th"},
      {"yue_Hant", "zh-TW"},
      {"tgl_Latn", "tl"},
      {"heb_Hebr", "he"},
      {"zsm_Latn", "ms"},
  };
  // The code is quoted in failure messages so surrounding spaces show.
  for (const auto& [code, canonical] : cases) {
    EXPECT_EQ(normalize_language_code(code), canonical) << "'" << code << "'";
  }
}

// Chinese variants, auto and empty all give zh. A language without a model, such as pt or th,
// gives nullopt even with a script tag.
TEST(Languages, OpusLanguage) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"zh-TW", "zh"},
      {"yue", "zh"},
      {"auto", "zh"},
      {"", "zh"},
      {"pt", std::nullopt},
      {"th", std::nullopt},
      {"por_Latn", std::nullopt},
      {"ar", "ar"},
      {"ARB_arab", "ar"},
      {"ko-KR", "ko"},
      {"es-es", "es"},
      {"it", "it"},
      {"ru_RU", "ru"},
      {"de", "de"},
      {"fr-FR", "fr"},
      {"ja", "ja"},
      {"en-GB", "en"},
      {"vie_Latn", std::nullopt},
      {"yue_Hant", "zh"},
      {"hin_Deva", std::nullopt},
  };
  for (const auto& [code, model] : cases) {
    EXPECT_EQ(opus_language(code), model) << "'" << code << "'";
  }
}

// An unknown source such as sw never matches, while an unknown target such as sw is taken as
// matching zh.
TEST(Languages, IsSameLanguage) {
  struct Case {
    const char* src;
    const char* tgt;
    bool same;
  };
  const Case cases[] = {
      {"auto", "zho_Hans", false}, {"", "zho_Hans", false},      {" AUTO ", "zho_Hans", false},
      {"zh", "zho_Hans", true},    {"zh-cn", "zho_Hans", true},  {"ZH_Hans", "zho_Hans", true},
      {"cmn", "zho_Hans", true},   {"yue", "zho_Hant", true},    {"EN", "eng_Latn", true},
      {"ja", "jpn_Jpan", true},    {"fr", "zho_Hans", false},    {"sw", "zho_Hans", false},
      {"zh", "zho_Hant", false},   {"zh-TW", "zho_Hans", false}, {"en", "zho_Hans", false},
      {"zh", "sw", true},  // the target side gets no explicit-Chinese test
      {"vi", "vie_Latn", true},    {"yue", "yue_Hant", true},    {"zh", "vie_Latn", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_same_language(c.src, c.tgt), c.same) << c.src << " / " << c.tgt;
  }
}

// Names and codes in any case, written with hyphens or underscores, map to the script-tagged key.
// Anything unrecognised gives zho_Hans, including the empty string and vie_Latn itself.
TEST(Languages, NormalizeTargetLanguage) {
  const std::pair<const char*, const char*> cases[] = {
      {"english", "eng_Latn"},
      {"ENGLISH", "eng_Latn"},
      {"English", "eng_Latn"},
      {"zh_TW", "zho_Hant"},
      {"ZHO_HANT", "zho_Hant"},
      {"zho-Hant", "zho_Hant"},
      {"zho_Hant", "zho_Hant"},
      {"jpn-Jpan", "jpn_Jpan"},
      {"pt-pt", "por_Latn"},
      {"es_419", "spa_Latn"},
      {"klingon", "zho_Hans"},
      {"", "zho_Hans"},
      {"yue", "yue_Hant"},
      {"cantonese", "yue_Hant"},
      {"vi-VN", "vie_Latn"},
      {"th-th", "tha_Thai"},
      {"filipino", "tgl_Latn"},
      {" Korean ", "kor_Hang"},
      {"arb_Arab", "arb_Arab"},
      {"por_Latn", "por_Latn"},
      {"ita-latn", "ita_Latn"},
      // Target codes without a script-tagged key fall to the default.
      {"vie_Latn", "zho_Hans"},
  };
  for (const auto& [language, code] : cases) {
    EXPECT_EQ(normalize_target_language(language), code) << "'" << language << "'";
  }
}

// TARGET_CODES holds 32 distinct codes, and for each sample input, the fallback included,
// normalize_target_language returns one of them.
TEST(Languages, EveryTargetCodeIsOneOfTheStoredForms) {
  std::set<std::string> seen;
  for (std::string_view code : TARGET_CODES) seen.insert(std::string(code));
  EXPECT_EQ(seen.size(), 32u);
  for (const char* input : {"zh", "english", "pt-pt", "yue", "x", "tl", "greek"}) {
    EXPECT_TRUE(seen.count(normalize_target_language(input))) << input;
  }
}

// TARGET_LANGUAGE is process-wide: these cases run in order within one test.
TEST(Languages, TargetSettingAndTargetForASentence) {
  // Clearing the setting first keeps earlier tests in the process from changing the outcome.
  set_target_language(std::nullopt);
  // With no target set, a Chinese sentence goes to English and any other sentence goes to
  // Simplified Chinese.
  EXPECT_EQ(translation_target_language("zh"), "eng_Latn");
  EXPECT_EQ(translation_target_language("yue"), "eng_Latn");
  EXPECT_EQ(translation_target_language("en"), "zho_Hans");
  EXPECT_EQ(translation_target_language("auto"), "eng_Latn");  // "auto" counts as Chinese

  // A Chinese target still sends Chinese sentences to English.
  set_target_language("zho_Hant");
  EXPECT_EQ(translation_target_language("zh"), "eng_Latn");
  EXPECT_EQ(translation_target_language("ja"), "zho_Hant");

  set_target_language("fra_Latn");
  EXPECT_EQ(translation_target_language("zh"), "fra_Latn");
  // A language name is normalized when stored, so "French" gives fra_Latn.
  set_target_language("French");
  EXPECT_EQ(translation_target_language("de"), "fra_Latn");

  set_target_language("vie_Latn");  // no script-tagged target key: stored as zho_Hans
  EXPECT_EQ(translation_target_language("en"), "zho_Hans");

  // The short code vi reaches vie_Latn, which the script-tagged form cannot.
  set_target_language("vi");
  // Not Chinese for routing: a Chinese sentence keeps the chosen target (and is then refused).
  EXPECT_EQ(translation_target_language("zh"), "vie_Latn");

  // yue behaves like the other Chinese targets.
  set_target_language("yue");
  EXPECT_EQ(translation_target_language("zh"), "eng_Latn");
  EXPECT_EQ(translation_target_language("en"), "yue_Hant");

  set_target_language(std::nullopt);
  EXPECT_EQ(translation_target_language("en"), "zho_Hans");
}

using Hops = std::vector<TranslationHop>;

// Every route goes through English: a source other than en first goes to en, and then en goes to
// the target unless the target is en. A hop no model covers gives an error naming that hop, as
// with ko to ja. An unsupported source is reported before an unsupported target, as pt to vie_Latn
// shows.
TEST(Languages, RouteTranslationPair) {
  struct Case {
    const char* src;
    const char* tgt;
    Hops hops;
    const char* error;
  };
  const Case cases[] = {
      {"fr", "eng_Latn", {{"fr", "en"}}, nullptr},
      {"ja", "zho_Hans", {{"ja", "en"}, {"en", "zh"}}, nullptr},
      {"zh", "fra_Latn", {{"zh", "en"}, {"en", "fr"}}, nullptr},
      {"yue", "zho_Hans", {{"zh", "en"}, {"en", "zh"}}, nullptr},
      {"en", "zho_Hant", {{"en", "zh"}}, nullptr},
      {"ar", "rus_Cyrl", {{"ar", "en"}, {"en", "ru"}}, nullptr},
      {"en", "en-GB", {}, "暂不支持 en → en 的离线翻译"},  // no model translates en into en
      {"en", "jpn_Jpan", {}, "暂不支持 en → ja 的离线翻译"},
      {"ko", "jpn_Jpan", {}, "暂不支持 en → ja 的离线翻译"},
      {"de", "kor_Hang", {}, "暂不支持 en → ko 的离线翻译"},
      {"pt", "eng_Latn", {}, "暂不支持离线翻译的源语言: pt"},
      {" Por_Latn ", "eng_Latn", {}, "暂不支持离线翻译的源语言:  Por_Latn "},
      {"en", "por_Latn", {}, "暂不支持离线翻译的目标语言: por_Latn"},
      {"en", "vie_Latn", {}, "暂不支持离线翻译的目标语言: vie_Latn"},
      {"ja", "tha_Thai", {}, "暂不支持离线翻译的目标语言: tha_Thai"},
      {"pt", "vie_Latn", {}, "暂不支持离线翻译的源语言: pt"},
      {"en", "yue_Hant", {{"en", "zh"}}, nullptr},
      // Sources outside the table are refused, not routed as Chinese; the target side keeps
      // its default.
      {"sr", "eng_Latn", {}, "暂不支持离线翻译的源语言: sr"},
      {"hr", "zho_Hans", {}, "暂不支持离线翻译的源语言: hr"},
      {"sw", "eng_Latn", {}, "暂不支持离线翻译的源语言: sw"},
      {"auto", "eng_Latn", {}, "暂不支持离线翻译的源语言: auto"},
      {"", "eng_Latn", {}, "暂不支持离线翻译的源语言: "},
      {"zh-SG", "eng_Latn", {}, "暂不支持离线翻译的源语言: zh-SG"},
      {" ZH_cn ", "eng_Latn", {{"zh", "en"}}, nullptr},
      {"Zho_Hant", "eng_Latn", {{"zh", "en"}}, nullptr},
      {"en-US", "klingon", {{"en", "zh"}}, nullptr},
  };
  for (const Case& c : cases) {
    Result<Hops> route = route_translation_pair(c.src, c.tgt);
    if (c.error != nullptr) {
      // ASSERT stops at the first case routed the wrong way, before the error or hops of the wrong
      // state are read.
      ASSERT_FALSE(route) << c.src << " → " << c.tgt;
      // The message repeats the source exactly as given, spaces and case included.
      EXPECT_EQ(route.error(), c.error);
    } else {
      ASSERT_TRUE(route) << c.src << " → " << c.tgt << ": " << route.error();
      EXPECT_EQ(*route, c.hops) << c.src << " → " << c.tgt;
    }
  }
}

}  // namespace
}  // namespace velamor
