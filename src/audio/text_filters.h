// Text filters for recognised speech (noise, repetition loops, hallucinated credits) and the
// writing-system classes used to correct and lock the recognition language. Pure functions over
// UTF-8 text; safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace velamor {

// The writing-system class of a text or language code.
enum class Script { Ja, Han, Hangul, Cyrillic, Arabic, Devanagari, Thai, Latin, None };

// "ja", "han", "hangul", "cyrillic", "arabic", "devanagari", "thai", "latin" or "none".
std::string_view script_name(Script script);

// The prompt given to the model when Chinese is forced.
inline constexpr std::string_view ZH_INITIAL_PROMPT =
    "以下是普通话与英文混合的日常对话，请使用简体中文并正确添加逗号和句号。";

// Phrases that models copy from subtitle credits and video outros (matched lower-cased,
// anywhere in the text). The first two are fragments of ZH_INITIAL_PROMPT, which the model
// sometimes repeats as its output.
inline constexpr std::array<std::string_view, 20> HALLUCINATION_PHRASES = {
    "以下是普通话与英文混合",
    "请使用简体中文并正确添加",
    "subtitles by",
    "amara.org",
    "thank you for watching",
    "thanks for watching",
    "thank you for listening",
    "please subscribe",
    "subscribe to",
    "like and subscribe",
    "ご視聴ありがとう",
    "チャンネル登録",
    "視聴いただき",
    "mbc",
    "copyright",
    "all rights reserved",
    "the end",
    "translated by",
    "sous-titres",
    "sous-titrage",
};

// The class with the most letters in the text ("ja" as soon as kana make up at least a fifth of
// kana and ideographs together); on a tie the later of han, hangul, cyrillic, arabic, thai,
// devanagari, latin wins; "none" without letters.
Script script_of_text(std::string_view text);

// The class expected for a short language code (compared exactly); "latin" for any other code.
Script script_of_language(std::string_view code);

// The language of a text recognised in automatic mode: kana → "ja", Hangul → "ko", Cyrillic →
// "ru", Arabic → "ar", CJK ideographs → "zh", else the detected code ("en" for an empty or
// "auto" code). An empty text keeps the detected code.
std::string language_from_script(std::string_view detected, std::string_view text);

// True for garbage: empty, a replacement character, no letter or digit, four identical
// non-space characters in a row, or a loop of words or characters from the start.
bool is_junk_text(std::string_view text);

// True when the lower-cased, trimmed text is empty or holds one of HALLUCINATION_PHRASES.
bool is_hallucination(std::string_view text);

// Collapses the first run of a unit (2 to 40 characters, with a letter or digit) repeated three
// or more times to one copy; the rest after the run is kept when shorter than 7 characters
// (trimmed), else dropped. Returns the trimmed result.
std::string collapse_repetition(std::string_view text);

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// trim_white_space, then utf8_lossy: the text without Unicode white space at either end, each
// invalid sequence replaced by U+FFFD.
std::string trim_text(std::string_view text);

}  // namespace velamor
