// Compares the tokenizer with the reference library on the generated documents and texts whose
// expected results run_reference.js wrote into the build tree.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_env.h"
#include "tokenizer/tokenizer.h"

namespace velamor {
namespace {

using json = nlohmann::json;

// Caps the failure messages printed per tokenizer so one broken document cannot flood the log; the
// final EXPECT_LE still reports the full count.
constexpr int MAX_REPORTS_PER_TOKENIZER = 8;

// Reads and parses expected.json once per process and shares the value among the tests. An empty
// read gives a null json, which each test then rejects through its is_object check.
const json& expected() {
  static const json doc = [] {
    const auto path = testing::test_data_dir() / "tokenizer" / "expected.json";
    const std::string text = testing::read_file(path);
    if (text.empty()) return json();
    return json::parse(text);
  }();
  return doc;
}

// Compact output with ensure_ascii set escapes non-ASCII characters, so texts in failure messages
// stay printable whatever they hold.
std::string show(const json& v) { return v.dump(-1, ' ', true); }

std::string show_ids(const std::vector<std::uint32_t>& ids) { return json(ids).dump(); }

// Guards against a short or stale expected.json. It counts texts over all documents and splits
// documents into loaded and refused by whether load_error is null.
TEST(TokenizerReference, ExpectedResultsCoverTheCases) {
  const json& doc = expected();
  ASSERT_TRUE(doc.is_object())
      << "expected.json is missing; run the tokenizer_reference_results test";
  EXPECT_EQ(doc["reference"], "tokenizers@0.23.2");
  std::size_t texts = 0, loaded = 0, refused = 0;
  for (const json& r : doc["results"]) {
    texts += r["encodings"].size();
    (r["load_error"].is_null() ? loaded : refused) += 1;
  }
  EXPECT_GE(texts, 2500u);
  EXPECT_GE(loaded, 12u);
  EXPECT_GE(refused, 3u);
}

// For each document the reference loaded, encodes every text with and without special tokens. It
// then decodes the reference's ids both skipping and keeping special tokens, sending each
// difference through report.
TEST(TokenizerReference, EncodesAndDecodesEveryTextLikeTheReference) {
  const json& doc = expected();
  ASSERT_TRUE(doc.is_object()) << "expected.json is missing";
  for (const json& r : doc["results"]) {
    if (!r["load_error"].is_null()) continue;
    const std::string name = r["name"];
    SCOPED_TRACE(name);
    auto tokenizer = Tokenizer::from_json(r["document"].get<std::string>());
    ASSERT_TRUE(tokenizer.ok()) << tokenizer.error();
    int reports = 0;
    auto report = [&](const std::string& what) {
      if (reports++ < MAX_REPORTS_PER_TOKENIZER) ADD_FAILURE() << name << ": " << what;
    };
    for (const json& e : r["encodings"]) {
      const std::string text = e["text"];
      auto ids = tokenizer->encode(text, true);
      auto plain = tokenizer->encode(text, false);
      // When the reference fails a text, either of our encodings failing counts as agreement; only
      // both succeeding is reported.
      if (e.contains("error")) {
        if (ids.ok() && plain.ok()) {
          report("text " + show(text) + ": the reference fails (" + e["error"].get<std::string>() +
                 ") but we encode " + show_ids(*ids));
        }
        continue;
      }
      const auto want = e["ids"].get<std::vector<std::uint32_t>>();
      const auto want_plain = e["ids_plain"].get<std::vector<std::uint32_t>>();
      if (!ids.ok() || !plain.ok()) {
        // Shows the error of whichever encoding failed, preferring the one with special tokens.
        report("text " + show(text) + ": we fail: " + (ids.ok() ? plain.error() : ids.error()));
        continue;
      }
      if (*ids != want) {
        report("text " + show(text) + ": ids " + show_ids(*ids) + ", reference " + show_ids(want));
      }
      if (*plain != want_plain) {
        report("text " + show(text) + ": ids without special tokens " + show_ids(*plain) +
               ", reference " + show_ids(want_plain));
      }
      // Decode the reference's ids, so a difference in encoding does not hide one in decoding.
      for (const auto& [skip, key] :
           {std::pair{true, "decoded_skip"}, std::pair{false, "decoded_keep"}}) {
        auto text_out = tokenizer->decode(want, skip);
        const std::string want_text = e[key];
        if (!text_out.ok()) {
          report("decode " + show_ids(want) + ": we fail: " + text_out.error());
        } else if (*text_out != want_text) {
          report("decode " + show_ids(want) + (skip ? " skipping" : " keeping") +
                 " special tokens: " + show(*text_out) + ", reference " + show(want_text));
        }
      }
    }
    // reports goes on counting past the cap, so this failure carries the total number of
    // differences.
    EXPECT_LE(reports, 0) << name << ": " << reports << " differences in all";
  }
}

// Checks id lists stored per document rather than taken from the encodings, and requires at least
// 300 of them so an emptied list cannot pass.
TEST(TokenizerReference, DecodesHandPickedIdListsLikeTheReference) {
  const json& doc = expected();
  ASSERT_TRUE(doc.is_object()) << "expected.json is missing";
  std::size_t checked = 0;
  for (const json& r : doc["results"]) {
    if (!r["load_error"].is_null()) continue;
    const std::string name = r["name"];
    auto tokenizer = Tokenizer::from_json(r["document"].get<std::string>());
    ASSERT_TRUE(tokenizer.ok()) << name << ": " << tokenizer.error();
    for (const json& d : r["decodings"]) {
      const auto ids = d["ids"].get<std::vector<std::uint32_t>>();
      auto skip = tokenizer->decode(ids, true);
      auto keep = tokenizer->decode(ids, false);
      ASSERT_TRUE(skip.ok() && keep.ok()) << name << " " << show_ids(ids);
      EXPECT_EQ(*skip, d["skip"].get<std::string>()) << name << " skipping " << show_ids(ids);
      EXPECT_EQ(*keep, d["keep"].get<std::string>()) << name << " keeping " << show_ids(ids);
      ++checked;
    }
  }
  EXPECT_GE(checked, 300u);
}

// Every document the reference refuses must be refused by from_json as well; the error texts need
// not match.
TEST(TokenizerReference, RefusesTheDocumentsTheReferenceRefuses) {
  const json& doc = expected();
  ASSERT_TRUE(doc.is_object()) << "expected.json is missing";
  for (const json& r : doc["results"]) {
    if (r["load_error"].is_null()) continue;
    auto tokenizer = Tokenizer::from_json(r["document"].get<std::string>());
    EXPECT_FALSE(tokenizer.ok()) << r["name"] << ": the reference refuses it with "
                                 << r["load_error"];
  }
}

}  // namespace
}  // namespace velamor
