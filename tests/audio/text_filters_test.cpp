/*
 * Checks the helpers that clean recognised text: junk detection, hallucination phrases, repetition
 * collapse, script and language classification, lossy UTF-8 decoding and trimming. The
 * transcription tests then follow an utterance's path: the sample count sets the token budget and
 * encoder window, language and environment set the decode options, and whisper return codes become
 * error texts. Segments are then joined, and the result is the final text with its language. Most
 * tests are tables of inputs, each paired with its exact expected output.
 */
#include "audio/text_filters.h"

#include <gtest/gtest.h>

#include "audio/transcription.h"
#include "support/test_env.h"

namespace velamor {
namespace {

using testing::ScopedEnv;

// One row of the junk table: the input text and whether is_junk_text must reject it.
struct JunkCase {
  const char* text;
  bool junk;
};

TEST(TextFilters, JunkRules) {
  const JunkCase cases[] = {
      {"", true},
      {"   ", true},
      {"hello \xEF\xBF\xBD world", true},  // U+FFFD
      {"\xEF\xBF\xBE ok", true},           // U+FFFE
      {"... !!! ???", true},               // no letter or digit
      {"okokokokok", true},                // character loop from the start
      {"好好好", false},
      {"好好好好", true},                 // four identical characters
      {"a    b", false},                  // white space may repeat
      {"so so so", true},                 // word loop k = 1
      {"Go on Go on GO ON", true},        // word loop k = 2, ASCII case ignored
      {"we go on and on and on", false},  // a loop in the middle is the collapse's concern
      {"hello world", false},
      {"2024", false},
      {"abababab", true},   // n = 2, needs 8 characters
      {"abcabcab", false},  // n = 3 needs 9 characters
      {"abcabcabc", true},
      {"ababab", false},  // shorter than 8: no character loop
      {"Привет мир", false},
  };
  // The loop gives no row index, so the text is streamed into the failure message to name the
  // failing row.
  for (const auto& c : cases) EXPECT_EQ(is_junk_text(c.text), c.junk) << "'" << c.text << "'";
}

TEST(TextFilters, HallucinationPhrasesMatchLowerCasedAnywhere) {
  // Pins the table's size and the length of its fourth entry, so an edit to the phrase list fails
  // here first.
  EXPECT_EQ(HALLUCINATION_PHRASES.size(), 20u);
  EXPECT_EQ(HALLUCINATION_PHRASES[3].size(), 9u);
  for (std::string_view phrase : HALLUCINATION_PHRASES) {
    // Each phrase is wrapped in other words, so a match must be found anywhere in the text, not
    // only as the whole text.
    EXPECT_TRUE(is_hallucination(std::string("xx ") + std::string(phrase) + " yy")) << phrase;
  }
  EXPECT_TRUE(is_hallucination("Thanks for watching!"));
  EXPECT_TRUE(is_hallucination("SUBTITLES BY someone"));
  EXPECT_TRUE(is_hallucination("   "));
  EXPECT_TRUE(is_hallucination("Sous-Titres réalisés"));
  EXPECT_FALSE(is_hallucination("we met at the station"));
  EXPECT_FALSE(is_hallucination("今天开会"));
  // Full Unicode lower-casing: an upper-case Cyrillic or Greek text is compared lower-cased.
  EXPECT_FALSE(is_hallucination("ΣΟΦΙΑ"));
}

TEST(TextFilters, RepetitionCollapse) {
  // The two hello cases differ only in the tail: with a short tail the repeat collapses to one
  // word, and with a longer tail the text is cut right after the first hello.
  EXPECT_EQ(collapse_repetition("I said hello hello hello to you"), "I said hello to you");
  EXPECT_EQ(collapse_repetition("I said hello hello hello to all of you"), "I said hello");
  // Six identical characters at the end of CJK text are cut down to two.
  EXPECT_EQ(collapse_repetition("我们去吃饭吧吧吧吧吧吧"), "我们去吃饭吧吧");
  EXPECT_EQ(collapse_repetition("  short  "), "short");
  // The ideographic space is trimmed like ASCII white space, while the ill-formed byte stays as
  // one replacement character.
  EXPECT_EQ(collapse_repetition(" a\xFF\u3000"), "a\xEF\xBF\xBD");  // ill-formed bytes replaced
  EXPECT_EQ(collapse_repetition("no repetition here"), "no repetition here");
  EXPECT_EQ(collapse_repetition("wait...... what"), "wait...... what");  // units need a letter
  EXPECT_EQ(collapse_repetition("la la la la la"), "la la");  // unit "la " from the start
}

struct ScriptCase {
  const char* text;
  const char* script;
};

TEST(TextFilters, ScriptOfText) {
  const ScriptCase cases[] = {
      {"こんにちは世界", "ja"},
      {"日本語の文章", "han"},
      {"abc где", "latin"},
      {"123 ...", "none"},
      {"", "none"},
      {"안녕하세요", "hangul"},
      {"Привет", "cyrillic"},
      {"مرحبا", "arabic"},
      {"שלום", "arabic"},
      {"नमस्ते", "devanagari"},
      {"สวัสดี", "thai"},
      {"café", "latin"},
      {"你好呀 hi", "han"},
      {"你好 hi", "latin"},
      {"ÆØÅ", "latin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(script_name(script_of_text(c.text)), c.script) << c.text;
  }
}

TEST(TextFilters, ScriptOfLanguage) {
  // Only exact lower-case codes map to a non-Latin script. Region suffixes, upper case, "cmn",
  // "auto" and the empty code all fall back to latin.
  const std::pair<const char*, const char*> cases[] = {
      {"zh", "han"},      {"yue", "han"},       {"ja", "ja"},         {"ko", "hangul"},
      {"ru", "cyrillic"}, {"uk", "cyrillic"},   {"bg", "cyrillic"},   {"sr", "cyrillic"},
      {"ar", "arabic"},   {"fa", "arabic"},     {"ur", "arabic"},     {"he", "arabic"},
      {"th", "thai"},     {"hi", "devanagari"}, {"mr", "devanagari"}, {"ne", "devanagari"},
      {"cmn", "latin"},   {"auto", "latin"},    {"zh-CN", "latin"},   {"ZH", "latin"},
      {"en", "latin"},    {"", "latin"}};
  for (const auto& [code, script] : cases) {
    EXPECT_EQ(script_name(script_of_language(code)), script) << code;
  }
}

TEST(TextFilters, LanguageFromScript) {
  // With "auto" or an empty code, Latin text is reported as "en".
  EXPECT_EQ(language_from_script("auto", "hello"), "en");
  EXPECT_EQ(language_from_script("", "hello"), "en");
  EXPECT_EQ(language_from_script("de", "Hallo"), "de");
  // Kana in the text marks Japanese even when the given code is zh or en.
  EXPECT_EQ(language_from_script("zh", "これは日本語"), "ja");
  EXPECT_EQ(language_from_script("en", "漢字かな"), "ja");
  EXPECT_EQ(language_from_script("ja", "안녕"), "ko");
  EXPECT_EQ(language_from_script("en", "да"), "ru");
  // Latin text keeps a given "de", but Arabic script replaces "fa" by "ar".
  EXPECT_EQ(language_from_script("fa", "سلام"), "ar");
  // Han characters without kana give zh, even when the given code was ja.
  EXPECT_EQ(language_from_script("ja", "中文"), "zh");
  // Text with letters in no script leaves the given code unchanged, whether it is "xx" or "auto".
  EXPECT_EQ(language_from_script("xx", "   "), "xx");
  EXPECT_EQ(language_from_script("auto", ""), "auto");
}

TEST(TextFilters, Utf8LossyAndTrim) {
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  // A lead byte whose continuation is missing at the end of the input becomes one replacement
  // character.
  EXPECT_EQ(utf8_lossy("a\xC3"), "a\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xE4\xBD"), "\xEF\xBF\xBD");  // one maximal subpart, one replacement
  // 0x28 cannot continue the F0 lead, so that lead gives one replacement and the stray
  // continuation byte another, while both ASCII bytes survive.
  EXPECT_EQ(utf8_lossy("\xF0\x28\x8C\x28"), "\xEF\xBF\xBD(\xEF\xBF\xBD(");
  // An encoded surrogate has no valid prefix, so each of its three bytes gets a replacement of its
  // own.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(trim_text("\u3000 你好\t\n"), "你好");
  // Ill-formed bytes are never white space: they stay, each sequence as one U+FFFD.
  EXPECT_EQ(trim_text("\u3000\x80 a\xE4\xBD\u2029"), "\xEF\xBF\xBD a\xEF\xBF\xBD");
  EXPECT_EQ(trim_text(" \n\t "), "");
}

TEST(Transcription, TokenBudgetAndEncoderWindow) {
  struct Case {
    size_t samples;
    int max_tokens;
    int audio_ctx;
  };
  // At whisper's 16 kHz these rows run from 0 to 60 s. The token budget has a floor of 16 and
  // reaches its cap of 96 by 12.5 s, and the window has a floor of 256 frames and reaches 1500 at
  // 30 s.
  for (const Case& c : {Case{0, 16, 256}, Case{16000, 16, 256}, Case{35200, 26, 256},
                        Case{80000, 48, 320}, Case{160000, 88, 576}, Case{200000, 96, 704},
                        Case{480000, 96, 1500}, Case{960000, 96, 1500}, Case{1, 16, 256}}) {
    EXPECT_EQ(max_tokens_for(c.samples), c.max_tokens) << c.samples;
    EXPECT_EQ(audio_ctx_for(c.samples), c.audio_ctx) << c.samples;
  }
}

// The thread rule has its table in cpu_cores_test.cpp.

TEST(Transcription, DecodeOptionsFollowTheLanguageAndTheEnvironment) {
  // Pins the thread count so n_threads is predictable; the other values come from the sample count
  // and the language code.
  ScopedEnv threads("VELA_WHISPER_THREADS", "3");
  auto zh = decode_options_for(80000, "zh");
  ASSERT_TRUE(zh.ok());
  EXPECT_EQ(zh->initial_prompt, std::string(ZH_INITIAL_PROMPT));
  EXPECT_EQ(zh->language, "zh");
  EXPECT_EQ(zh->n_threads, 3);
  EXPECT_EQ(zh->max_tokens, 48);
  EXPECT_EQ(zh->audio_ctx, 320);
  // "cmn" gets the Chinese prompt too, but zh-CN and yue below do not.
  EXPECT_EQ(decode_options_for(1, "cmn")->initial_prompt, std::string(ZH_INITIAL_PROMPT));
  for (const char* other : {"zh-CN", "yue", "auto", "en", ""}) {
    EXPECT_FALSE(decode_options_for(1, other)->initial_prompt.has_value()) << other;
  }
  // "auto" leaves the language unset so that whisper detects it, while the empty code is passed on
  // as an empty string.
  EXPECT_FALSE(decode_options_for(1, "auto")->language.has_value());
  EXPECT_EQ(decode_options_for(1, "")->language, "");
  // The explicit length keeps the embedded null byte, which a plain literal would end at.
  auto nul = decode_options_for(1, std::string("e\0n", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "Language contains null byte");

  // One second of audio gets the floor values from the table above.
  const DecodeOptions d = *decode_options_for(16000, "en");
  EXPECT_EQ(d.max_tokens, 16);
  EXPECT_EQ(d.audio_ctx, 256);
  // The settings that never vary are the recogniser's (WhisperWiring.RunParameters…).
  EXPECT_EQ(ZH_INITIAL_PROMPT.size(), 105u);
}

TEST(Transcription, ErrorTextsByReturnCode) {
  // -1, 7 and 8 have texts of their own; any other code falls back to the generic text with the
  // code appended, as -6 shows.
  EXPECT_EQ(whisper_error_text(-1), "Failed to calculate the spectrogram for some reason.");
  EXPECT_EQ(whisper_error_text(7), "Failed to run the encoder.");
  EXPECT_EQ(whisper_error_text(8), "Failed to run the decoder.");
  EXPECT_EQ(whisper_error_text(-6),
            "Generic whisper error. Varies depending on the function. Error code: -6");
}

using Segments = std::vector<std::optional<std::string>>;

TEST(Transcription, SegmentJoining) {
  // Latin segments on both sides are joined with one space. No space is put in when either
  // neighbour is Han, kana or Hangul.
  EXPECT_EQ(join_segment_texts({"你好", "世界"}), "你好世界");
  EXPECT_EQ(join_segment_texts({"Hello", "world"}), "Hello world");
  EXPECT_EQ(join_segment_texts({"Hello", "世界"}), "Hello世界");
  EXPECT_EQ(join_segment_texts({"こんにちは", "friend"}), "こんにちはfriend");
  EXPECT_EQ(join_segment_texts({"안녕", "friend"}), "안녕friend");
  // Dropped here: the null segment, the bracketed and parenthesised ones, the punctuation-only one
  // and the one with ill-formed bytes, plus the hallucination and the word loop. The survivors are
  // trimmed before joining.
  EXPECT_EQ(join_segment_texts({"  Hello ", std::nullopt, "[BLANK_AUDIO]", "(music)", "...",
                                "bad \xE4\xBD", "Thanks for watching!", "so so so", "there"}),
            "Hello there");
  // An empty segment list gives empty text.
  EXPECT_EQ(join_segment_texts({}), "");
}

TEST(Transcription, FinishingTheText) {
  // With "auto", a detected language that agrees with the script is reported; without a detection,
  // Latin text gives "en".
  auto r = finish_transcription({" Hello world "}, "auto", std::string("de"));
  EXPECT_EQ(r.text, "Hello world");
  EXPECT_EQ(r.language, "de");
  EXPECT_EQ(finish_transcription({"Hello"}, "auto", std::nullopt).language, "en");
  // Han text detected as ja is corrected by its script and reported as zh.
  EXPECT_EQ(finish_transcription({"你好"}, "auto", std::string("ja")).language, "zh");
  // A fixed language is reported as given, whatever the script.
  EXPECT_EQ(finish_transcription({"你好"}, "en", std::string("zh")).language, "en");
  // Only a hallucination: empty text and the given language.
  r = finish_transcription({"Thanks for watching!"}, "auto", std::string("en"));
  // When every segment is filtered out, the text is empty and the requested code is returned
  // instead of the detected one.
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.language, "auto");
  r = finish_transcription({"[BLANK_AUDIO]"}, "zh", std::nullopt);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.language, "zh");
  // Collapsed, then tested again.
  EXPECT_EQ(finish_transcription({"I said hello hello hello to you"}, "en", std::nullopt).text,
            "I said hello to you");
  // Segments that are fine alone can join into a loop.
  EXPECT_EQ(finish_transcription({"go on", "go on", "go on"}, "en", std::nullopt).text, "");
}

}  // namespace
}  // namespace velamor
