// The tokenizer's own rules on small hand-made documents, and its error paths.
#include "tokenizer/tokenizer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <regex.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace velamor {
namespace {

using json = nlohmann::json;
using Ids = std::vector<std::uint32_t>;

// The Metaspace mark used by the documents below, spelled as its UTF-8 bytes.
const char* const META = "\xE2\x96\x81";  // U+2581

// Builds an added_tokens entry with the given id and content, flagged special, with every
// stripping and normalizing option off.
json special(std::uint32_t id, const std::string& content) {
  return {{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
          {"rstrip", false}, {"normalized", false}, {"special", true}};
}

// Used both as the last pre-tokenizer step and as the decoder, so the marks that encoding puts
// before words are what decoding turns back into spaces.
json metaspace() {
  return {{"type", "Metaspace"}, {"replacement", META}, {"add_prefix_space", true}};
}

// A small document laid out like an opus-mt export: </s> 0, <unk> 1, unk_id 2, <pad> last.
json marian(std::vector<std::pair<std::string, double>> pieces) {
  // </s> and <unk> take ids 0 and 1 ahead of the given pieces, so the first piece gets id 2, the
  // model's unk_id. <pad> goes last, and its id comes from the final size.
  json vocab = json::array({json::array({"</s>", 0.0}), json::array({"<unk>", 0.0})});
  for (const auto& [p, s] : pieces) vocab.push_back(json::array({p, s}));
  vocab.push_back(json::array({"<pad>", 0.0}));
  const auto pad = static_cast<std::uint32_t>(vocab.size() - 1);
  // The template appends </s> after a single sequence, and pair is empty. The pre-tokenizer splits
  // on white space, then puts the mark before each word.
  return {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens",
       json::array({special(0, "</s>"), special(1, "<unk>"), special(pad, "<pad>")})},
      {"normalizer", nullptr},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers", json::array({{{"type", "WhitespaceSplit"}}, metaspace()})}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", json::array({{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}})},
        {"pair", json::array()},
        {"special_tokens", {{"</s>", {{"id", "</s>"}, {"ids", {0}}, {"tokens", {"</s>"}}}}}}}},
      {"decoder", metaspace()},
      {"model", {{"type", "Unigram"}, {"unk_id", 2}, {"vocab", vocab}}},
  };
}

std::string m(const std::string& s) { return META + s; }

// ids: </s> 0, <unk> 1, "▁," 2, "▁a" 3, "b" 4, "a" 5, "▁b" 6, "c" 7, "ab" 8, "▁" 9, "▁ab" 10, <pad>
// 11
json small() {
  // Higher scores win. The piece at id 2 is "▁,", yet it is the unknown id, which is why unknown
  // characters decode as a comma.
  return marian({{m(","), -9.0},
                 {m("a"), -3.0},
                 {"b", -4.0},
                 {"a", -5.0},
                 {m("b"), -6.0},
                 {"c", -7.0},
                 {"ab", -2.5},
                 {m(""), -2.0},
                 {m("ab"), -8.0}});
}

// Records a refusal as a failed expectation, so the message carries the tokenizer's error text.
Tokenizer load(const json& doc) {
  auto t = Tokenizer::from_json(doc.dump());
  EXPECT_TRUE(t.ok()) << t.error();
  return std::move(t).value();
}

// On failure returns an empty list after recording the error, so the caller's comparison fails as
// well instead of reading a failed result.
Ids encode(const Tokenizer& t, const std::string& text, bool special = true) {
  auto r = t.encode(text, special);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : Ids{};
}

std::string decode(const Tokenizer& t, const Ids& ids, bool skip = true) {
  auto r = t.decode(ids, skip);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : std::string("<error>");
}

TEST(Tokenizer, ViterbiPrefersTheBestPathAndAppendsTheEndToken) {
  const Tokenizer t = load(small());
  // "▁ab" as ▁(-2) + ab(-2.5) = -4.5 beats ▁ab(-8) and ▁a + b (-7).
  EXPECT_EQ(encode(t, "ab"), (Ids{9, 8, 0}));
  EXPECT_EQ(encode(t, "ab", false), (Ids{9, 8}));
  // Two spaces and a tab split the text into three words, each given the mark. "a" becomes ▁a (3)
  // and "b" becomes ▁b (6). "c" has no "▁c" piece, so it becomes ▁ (9) plus c (7).
  EXPECT_EQ(encode(t, "a  b\tc"), (Ids{3, 6, 9, 7, 0}));
  // Empty or all-white-space text yields no words, leaving only the template's </s>.
  EXPECT_EQ(encode(t, ""), (Ids{0}));
  EXPECT_EQ(encode(t, " \n "), (Ids{0}));
}

TEST(Tokenizer, ConsecutiveUnknownCharactersBecomeOneUnknownId) {
  const Tokenizer t = load(small());
  // x, y, z are unknown: one node each, fused into the unknown id 2 (whatever piece stands there).
  EXPECT_EQ(encode(t, "axyzb", false), (Ids{3, 2, 4}));
  // "x😀y" is a word of its own: its mark is ▁ (9), and its three unknown characters, the emoji
  // among them, fuse into one id 2.
  EXPECT_EQ(encode(t, "a x😀y", false), (Ids{3, 9, 2}));
  EXPECT_EQ(decode(t, {3, 2, 4}), "a ,b");
}

TEST(Tokenizer, SpecialTokensInTheTextAreMatchedBeforeTheModel) {
  const Tokenizer t = load(small());
  // </s> splits the text before the model runs, so b starts a new word and becomes ▁b (6). The
  // </s> written in the text stays even with special tokens off.
  EXPECT_EQ(encode(t, "a</s>b", false), (Ids{3, 0, 6}));
  EXPECT_EQ(encode(t, "<pad>", false), (Ids{11}));
}

TEST(Tokenizer, MetaspaceDecoderDropsTheFirstMarkAndTurnsOthersIntoSpaces) {
  const Tokenizer t = load(small());
  // The tokens concatenate to "▁ab▁b▁▁ab". Every mark becomes a space and only the leading one is
  // dropped, leaving two spaces before the last "ab".
  EXPECT_EQ(decode(t, {3, 4, 6, 9, 10}), "ab b  ab");
  EXPECT_EQ(decode(t, {9, 9, 3}), "  a");
  EXPECT_EQ(decode(t, {0, 3, 6, 11}, true), "a b");
  // Keeping specials puts </s> first, so ▁a's mark is no longer leading and becomes a space.
  EXPECT_EQ(decode(t, {0, 3, 6, 11}, false), "</s> a b<pad>");
  EXPECT_EQ(decode(t, {}), "");
}

TEST(Tokenizer, DecodeSkipsIdsOutsideTheVocabulary) {
  const Tokenizer t = load(small());
  // Id 12 is one past <pad> and 4000000000 is far beyond; both vanish without failing the decode.
  EXPECT_EQ(decode(t, {3, 12, 4, 4000000000u, 6}), "ab b");
  EXPECT_EQ(decode(t, {12}), "");
}

TEST(Tokenizer, TokenLookups) {
  const Tokenizer t = load(small());
  EXPECT_EQ(t.vocab_size(), 12u);
  EXPECT_EQ(t.token_to_id("</s>"), 0u);
  EXPECT_EQ(t.token_to_id(m("ab")), 10u);
  EXPECT_EQ(t.token_to_id("zz"), std::nullopt);
  EXPECT_EQ(t.id_to_token(4), "b");
  EXPECT_EQ(t.id_to_token(12), std::nullopt);
}

TEST(Tokenizer, InvalidUtf8IsRefused) {
  const Tokenizer t = load(small());
  // Each text must fail, and the error must name UTF-8, so the refusal comes from the encoding
  // check rather than some later step.
  for (const std::string bad : {"\xFF", "a\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"}) {
    auto r = t.encode(bad, true);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("UTF-8"), std::string::npos) << r.error();
  }
}

TEST(Tokenizer, WithoutAnUnknownIdAnUnknownCharacterIsAnError) {
  json doc = small();
  // With unk_id null, a character that no piece covers has no id to fall back to.
  doc["model"]["unk_id"] = nullptr;
  const Tokenizer t = load(doc);
  // Text covered by pieces still encodes; only the "x" in the next text makes the encoding fail.
  EXPECT_EQ(encode(t, "ab", false), (Ids{9, 8}));
  auto r = t.encode("abx", true);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("unk_id"), std::string::npos) << r.error();
}

TEST(Tokenizer, ByteFallbackSpellsUnknownCharactersAsBytes) {
  json doc = small();
  doc["model"]["byte_fallback"] = true;
  // Inserting before the last row keeps <pad> last, so the byte pieces get ids 11 and 12.
  doc["model"]["vocab"].insert(doc["model"]["vocab"].end() - 1, json::array({"<0x78>", -1.0}));
  doc["model"]["vocab"].insert(doc["model"]["vocab"].end() - 1, json::array({"<0xF0>", -1.0}));
  doc["decoder"] = {{"type", "Sequence"},
                    {"decoders", json::array({{{"type", "ByteFallback"}}, metaspace()})}};
  const Tokenizer t = load(doc);
  // "x" has its byte piece (id 11); "y" has none, so the fused run stays the unknown id.
  EXPECT_EQ(encode(t, "axb", false), (Ids{3, 11, 4}));
  EXPECT_EQ(encode(t, "ayb", false), (Ids{3, 2, 4}));
  EXPECT_EQ(decode(t, {3, 11, 4}), "axb");
  // Id 12 is the byte piece <0xF0>, a lead byte with nothing after it, so the decoder puts U+FFFD
  // in its place.
  EXPECT_EQ(decode(t, {3, 12, 4}),
            "a\xEF\xBF\xBD"
            "b");
}

// Where the reference library panics (a Strip decoder cutting more than the token holds), the
// token is cut to nothing instead.
TEST(Tokenizer, StripDecoderNeverCutsPastTheToken) {
  json doc = small();
  // Strip removes up to one leading and three trailing marks from each token. ▁a gives "a", ▁ab
  // gives "ab", and the lone ▁ is left empty.
  doc["decoder"] = {{"type", "Strip"}, {"content", META}, {"start", 1}, {"stop", 3}};
  const Tokenizer t = load(doc);
  EXPECT_EQ(decode(t, {3, 9, 10}, true), "aab");
  EXPECT_EQ(decode(t, {9}, true), "");
  doc["decoder"] = {
      {"type", "Sequence"},
      {"decoders",
       json::array({{{"type", "Fuse"}},
                    {{"type", "Strip"}, {"content", "a"}, {"start", 2}, {"stop", 2}}})}};
  const Tokenizer fused = load(doc);
  // Fuse first joins the tokens into "aaba". Strip then removes up to two leading and two trailing
  // "a", leaving "b".
  EXPECT_EQ(decode(fused, {5, 5, 4, 5}, true), "b");
  // A single "a" is cut to nothing rather than past its end, and an empty list fuses to an empty
  // text.
  EXPECT_EQ(decode(fused, {5}, true), "");
  EXPECT_EQ(decode(fused, {}, true), "");
}

TEST(Tokenizer, CopiesShareTheTokenizerAndWorkFromManyThreads) {
  // The original is destroyed before any thread starts, so each copy must work without it.
  std::optional<Tokenizer> original = load(small());
  const Tokenizer copy = *original;
  original.reset();
  const std::vector<std::string> texts = {"ab a b", "c ab xyz", "</s>a", "  b  ", "abcabc"};
  std::vector<Ids> want;
  for (const auto& text : texts) want.push_back(encode(copy, text));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      // Each thread makes its own further copy. The rounds are offset by k, so threads work on
      // different texts at the same time.
      const Tokenizer mine = copy;
      for (int round = 0; round < 200; ++round) {
        const std::size_t i = static_cast<std::size_t>(round + k) % texts.size();
        auto ids = mine.encode(texts[i], true);
        if (!ids.ok() || *ids != want[i]) ++mismatches;
        auto text = mine.decode(want[i], true);
        if (!text.ok()) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A change to small() that from_json must refuse, together with a fragment its error text must
// contain.
struct Refusal {
  const char* name;
  std::function<void(json&)> change;
  const char* in_error;  // a part of the error text, naming what is wrong
};

class TokenizerRefusal : public ::testing::TestWithParam<Refusal> {};

// Oniguruma also exports POSIX regcomp/regexec; they must not replace the C library's, which
// other libraries of the process (Mesa, under GTK) call with the C library's regex_t.
TEST(Tokenizer, RegexPatternsLeaveThePosixRegexOfTheProcessAlone) {
  json doc = small();
  // Splitting on runs of white space with Removed drops them and adds no marks, so "ab  c" becomes
  // ab (8) and c (7).
  doc["pre_tokenizer"] = {{"type", "Split"},
                          {"pattern", {{"Regex", "\\s+"}}},
                          {"behavior", "Removed"},
                          {"invert", false}};
  Tokenizer t = load(doc);
  EXPECT_EQ(encode(t, "ab  c", false), (Ids{8, 7}));

  Dl_info info{};
  // RTLD_DEFAULT finds regcomp the way an ordinary call would bind it, so dladdr names the library
  // the process really uses.
  void* regcomp_symbol = ::dlsym(RTLD_DEFAULT, "regcomp");
  ASSERT_NE(regcomp_symbol, nullptr);
  ASSERT_NE(::dladdr(regcomp_symbol, &info), 0);
  // The C library's (or a sanitizer runtime's interceptor in front of it), never Oniguruma's.
  EXPECT_EQ(std::string(info.dli_fname).find("libonig"), std::string::npos) << info.dli_fname;

  regex_t posix;
  // The process's regcomp must still work with its own regex_t: a full match succeeds, and a
  // string that breaks the pattern gives REG_NOMATCH.
  ASSERT_EQ(::regcomp(&posix, "^a[0-9]+$", REG_EXTENDED | REG_NOSUB), 0);
  EXPECT_EQ(::regexec(&posix, "a123", 0, nullptr, 0), 0);
  EXPECT_EQ(::regexec(&posix, "a12b", 0, nullptr, 0), REG_NOMATCH);
  ::regfree(&posix);
}

// A pattern that backtracks without end: Oniguruma's defaults spend about a minute on one search
// of 5000 "a"; bounded, the encoding fails at once with an error that blames the pattern.
struct CatastrophicCase {
  const char* name;
  // Puts the pattern where the case exercises it, either into the normalizer or into the
  // pre-tokenizer.
  void (*place)(json& doc, const std::string& pattern);
};

class CatastrophicPattern : public ::testing::TestWithParam<CatastrophicCase> {};

TEST_P(CatastrophicPattern, FailsTheEncodingInsteadOfHoldingIt) {
  json doc = small();
  GetParam().place(doc, "a*a*a*\\d");
  Tokenizer t = load(doc);
  // With no digit anywhere, each start position tries every way of splitting the "a" run among the
  // three stars before failing.
  auto r = t.encode(std::string(5000, 'a'), true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_pattern_limit_error(r.error())) << r.error();
  // The error must quote the pattern, so a failure points at the part of the document at fault.
  EXPECT_NE(r.error().find("a*a*a*\\d"), std::string::npos) << r.error();
  // A text the pattern matches quickly is encoded as ever, and a short run of "a" as well.
  EXPECT_TRUE(t.encode("aaa1 b", true).ok());
  EXPECT_TRUE(t.encode(std::string(20, 'a'), true).ok());
}

INSTANTIATE_TEST_SUITE_P(
    Places, CatastrophicPattern,
    ::testing::Values(CatastrophicCase{"replace_normalizer",
                                       [](json& doc, const std::string& pattern) {
                                         // A Replace normalizer searches the whole text with the
                                         // pattern.
                                         doc["normalizer"] = {{"type", "Replace"},
                                                              {"pattern", {{"Regex", pattern}}},
                                                              {"content", "c"}};
                                       }},
                      CatastrophicCase{"split_pre_tokenizer",
                                       [](json& doc, const std::string& pattern) {
                                         doc["pre_tokenizer"] = {{"type", "Split"},
                                                                 {"pattern", {{"Regex", pattern}}},
                                                                 {"behavior", "Isolated"},
                                                                 {"invert", false}};
                                       }}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Tokenizer, OrdinaryPatternsOnLongTextsStayWithinTheBound) {
  json doc = small();
  // A usual word-splitting pattern with a lookahead, plus a normalizer that collapses runs of
  // spaces; on more than 20000 bytes of ordinary text, neither may reach the bound.
  doc["pre_tokenizer"] = {
      {"type", "Split"},
      {"pattern",
       {{"Regex",
         "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+"}}},
      {"behavior", "Isolated"},
      {"invert", false}};
  doc["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Regex", " {2,}"}}}, {"content", " "}};
  Tokenizer t = load(doc);
  std::string text;
  while (text.size() < 20000) text += "ab c, ba's  cab 12 ";
  auto r = t.encode(text, true);
  EXPECT_TRUE(r.ok()) << r.error();
  // is_pattern_limit_error must single out the bound being reached, not every regex failure.
  EXPECT_FALSE(is_pattern_limit_error("regex search failed for 'x': invalid argument"));
}

TEST(Tokenizer, LargestIdCountsAddedTokensAndTheTemplate) {
  json doc = small();  // 12 pieces: ids 0 to 11
  EXPECT_EQ(load(doc).max_token_id(), 11u);
  // Id 99 is not a piece, yet the largest id becomes 12, so the added token is counted as the next
  // id after the pieces rather than by its stated id.
  doc["added_tokens"].push_back(special(99, "<extra>"));  // not a piece: the next id, 12
  EXPECT_EQ(load(doc).max_token_id(), 12u);
  doc["post_processor"]["special_tokens"]["</s>"]["ids"] = {70000};
  EXPECT_EQ(load(doc).max_token_id(), 70000u);
}

TEST_P(TokenizerRefusal, NamesWhatItRefuses) {
  json doc = small();
  GetParam().change(doc);
  auto t = Tokenizer::from_json(doc.dump());
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().find(GetParam().in_error), std::string::npos) << t.error();
}

// Each entry breaks one part of small(); where a type is refused, the fragment is that type's name
// in quotes.
const Refusal REFUSALS[] = {
    {"BpeModel",
     [](json& d) {
       d["model"] = {{"type", "BPE"}, {"vocab", json::object()}};
     },
     "\"BPE\""},
    {"WordPieceModel", [](json& d) { d["model"]["type"] = "WordPiece"; }, "\"WordPiece\""},
    {"ModelMissing", [](json& d) { d.erase("model"); }, "Model missing"},
    {"PrecompiledWithCharsmap",
     [](json& d) {
       d["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", "AAAA"}};
     },
     "Precompiled"},
    {"PrecompiledNull",
     [](json& d) {
       d["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", nullptr}};
     },
     "Precompiled"},
    {"NestedUnsupportedNormalizer",
     [](json& d) {
       d["normalizer"] = {
           {"type", "Sequence"},
           {"normalizers", json::array({{{"type", "NFC"}}, {{"type", "BertNormalizer"}}})}};
     },
     "\"BertNormalizer\""},
    {"ByteLevelPreTokenizer",
     [](json& d) {
       d["pre_tokenizer"] = {{"type", "ByteLevel"}};
     },
     "\"ByteLevel\""},
    {"UnicodeScripts",
     [](json& d) {
       d["pre_tokenizer"]["pretokenizers"].push_back({{"type", "UnicodeScripts"}});
     },
     "\"UnicodeScripts\""},
    {"WordPieceDecoder",
     [](json& d) {
       d["decoder"] = {{"type", "WordPiece"}, {"prefix", "##"}};
     },
     "\"WordPiece\""},
    {"ByteLevelProcessor",
     [](json& d) {
       d["post_processor"] = {{"type", "ByteLevel"}};
     },
     "\"ByteLevel\""},
    {"Truncation",
     [](json& d) {
       // Any truncation or padding block is refused; small() sets both to null.
       d["truncation"] = {{"max_length", 512}};
     },
     "truncation"},
    {"Padding",
     [](json& d) {
       d["padding"] = {{"strategy", "BatchLongest"}};
     },
     "padding"},
    {"Version", [](json& d) { d["version"] = "2.0"; }, "version"},
    {"BadRegex",
     [](json& d) {
       d["pre_tokenizer"] = {
           {"type", "Split"}, {"pattern", {{"Regex", "(a"}}}, {"behavior", "Removed"}};
     },
     "(a"},
    {"UnknownBehavior",
     [](json& d) {
       d["pre_tokenizer"] = {
           {"type", "Split"}, {"pattern", {{"String", "a"}}}, {"behavior", "Sideways"}};
     },
     "Sideways"},
    {"UnkIdOutside", [](json& d) { d["model"]["unk_id"] = 12; }, "unk_id"},
    {"VocabRow", [](json& d) { d["model"]["vocab"][3] = json::array({"b"}); }, "row 3"},
    {"ScoreNotNumber", [](json& d) { d["model"]["vocab"][3][1] = "high"; }, "row 3"},
    {"TemplateSpecialMissing",
     [](json& d) { d["post_processor"]["special_tokens"] = json::object(); }, "</s>"},
    {"MetaspaceTwoChars", [](json& d) { d["decoder"]["replacement"] = "__"; }, "replacement"},
    {"MetaspacePrefixContradiction",
     [](json& d) {
       // The decoder's add_prefix_space false differs from the pre-tokenizer's true, and the error
       // must name the field.
       d["decoder"] = {{"type", "Metaspace"}, {"replacement", "_"}, {"add_prefix_space", false}};
     },
     "add_prefix_space"},
    {"NoType", [](json& d) { d["decoder"].erase("type"); }, "decoder"},
    {"AddedTokenWithoutContent", [](json& d) { d["added_tokens"][0].erase("content"); }, "content"},
};

INSTANTIATE_TEST_SUITE_P(All, TokenizerRefusal, ::testing::ValuesIn(REFUSALS),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Text that is not JSON, or JSON that is not an object, is refused through the result rather than
// by an exception.
TEST(TokenizerRefusal, InvalidJsonAndNonObjects) {
  // 1e400 holds no double: refused like a syntax error, not thrown out of the call.
  for (const std::string text :
       {"", "{", "{\"model\": }", "[1, 2]", "null", "\"text\"", "{\"model\": 1e400}"}) {
    auto t = Tokenizer::from_json(text);
    EXPECT_FALSE(t.ok()) << text;
  }
  auto t = Tokenizer::from_json("{\"version\": \"1.0\",");
  ASSERT_FALSE(t.ok());
  // A syntax error's message names JSON, which sets it apart from refusals of a document's
  // content.
  EXPECT_NE(t.error().find("JSON"), std::string::npos) << t.error();
}

}  // namespace
}  // namespace velamor
