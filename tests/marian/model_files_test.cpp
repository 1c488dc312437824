/*
 * Tests the model-file helpers. read_marian_config keeps only JSON integers that fit in a signed
 * 64-bit value. parse_json_document turns syntax errors, numbers too large for a double, and
 * nesting past 128 levels into Result errors that carry a line and a column. read_file_bytes
 * reports the system's error text. repair_tokenizer_normalizer and normalizer_slot rewrite a
 * tokenizer document's top-level "normalizer". Each parameterized suite pairs a JSON text with its
 * expected outcome, and every test builds its own inputs, so no test depends on another's state.
 */
#include "marian/model_files.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace velamor {
namespace {

using nlohmann::ordered_json;

// One row of the config table: the gtest display name, the JSON text, and the expected fields. A
// default-constructed expected value means every key in the document is ignored.
struct ConfigCase {
  const char* name;
  const char* document;
  MarianConfig expected;
};

// The instantiation below names each test after ConfigCase::name, so every name must be unique and
// a valid identifier.
class ConfigKeyRule : public ::testing::TestWithParam<ConfigCase> {};

// The document is parsed first, so a malformed case fails at the ASSERT and never reaches the
// comparison against defaults. The six fields are then compared one at a time.
TEST_P(ConfigKeyRule, ReadsOnlySigned64BitIntegers) {
  const ConfigCase& c = GetParam();
  Result<ordered_json> doc = parse_json_document(c.document);
  ASSERT_TRUE(doc) << doc.error();
  // Roots that are not objects (array, string, null) must come back as an all-default config.
  MarianConfig got = read_marian_config(*doc);
  EXPECT_EQ(got.pad_token_id, c.expected.pad_token_id);
  EXPECT_EQ(got.eos_token_id, c.expected.eos_token_id);
  EXPECT_EQ(got.decoder_start_token_id, c.expected.decoder_start_token_id);
  EXPECT_EQ(got.decoder_layers, c.expected.decoder_layers);
  EXPECT_EQ(got.decoder_attention_heads, c.expected.decoder_attention_heads);
  EXPECT_EQ(got.d_model, c.expected.d_model);
}

// Builds an expected config from the defaults plus one edit. Only captureless lambdas convert to
// this function pointer, which keeps each table entry a single expression.
MarianConfig with(void (*change)(MarianConfig&)) {
  MarianConfig c;
  change(c);
  return c;
}

// Non-integer values leave the default in place, even when they are whole numbers: 6.0, 12.0, 1e1,
// "256", true and null. 9223372036854775808 is one past INT64_MAX, so it is dropped, while
// INT64_MAX itself and negative values are kept. Zero heads is read as given, because checking it
// is not this function's job. Unknown keys such as encoder_layers are skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigKeyRule,
    ::testing::Values(
        ConfigCase{"array_root", "[]", {}}, ConfigCase{"string_root", "\"x\"", {}},
        ConfigCase{"null_root", "null", {}}, ConfigCase{"empty_object", "{}", {}},
        ConfigCase{"float_default", R"({"decoder_layers": 6.0})", {}},
        ConfigCase{"float_not_default", R"({"decoder_layers": 12.0})", {}},
        ConfigCase{"exponent", R"({"decoder_layers": 1e1})", {}},
        ConfigCase{"integer", R"({"decoder_layers": 12})",
                   with([](MarianConfig& c) { c.decoder_layers = 12; })},
        ConfigCase{"string_value", R"({"d_model": "256"})", {}},
        ConfigCase{"bool_and_null", R"({"eos_token_id": true, "pad_token_id": null})", {}},
        ConfigCase{"above_i64", R"({"pad_token_id": 9223372036854775808})", {}},
        ConfigCase{"i64_max", R"({"pad_token_id": 9223372036854775807})",
                   with([](MarianConfig& c) { c.pad_token_id = INT64_MAX; })},
        ConfigCase{"negative", R"({"eos_token_id": -3})",
                   with([](MarianConfig& c) { c.eos_token_id = -3; })},
        ConfigCase{"zero_heads", R"({"decoder_attention_heads": 0, "d_model": 512})",
                   with([](MarianConfig& c) { c.decoder_attention_heads = 0; })},
        ConfigCase{"all_keys",
                   R"({"pad_token_id": 58100, "eos_token_id": 0, "decoder_start_token_id": 58100,
                       "decoder_layers": 3, "decoder_attention_heads": 4, "d_model": 256,
                       "encoder_layers": 99})",
                   with([](MarianConfig& c) {
                     // eos_token_id is left at its default here, so this case passes only while
                     // that default equals the 0 the document gives.
                     c.pad_token_id = 58100;
                     c.decoder_start_token_id = 58100;
                     c.decoder_layers = 3;
                     c.decoder_attention_heads = 4;
                     c.d_model = 256;
                   })}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(JsonDocument, ErrorsCarryDescriptionLineAndColumn) {
  Result<ordered_json> bad = parse_json_document("{\n  \"a\": 1,\n  \"b\": x\n}");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find(" at line 3 column 8"), std::string::npos) << bad.error();
  EXPECT_EQ(bad.error().find("[json.exception"), std::string::npos) << bad.error();

  // Empty input is reported at column 0 because no character was read.
  Result<ordered_json> empty = parse_json_document("");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find(" at line 1 column 0"), std::string::npos) << empty.error();

  // For truncated input, only the presence of a position is checked, not its column.
  Result<ordered_json> truncated = parse_json_document("{\"a\": [1, 2");
  ASSERT_FALSE(truncated);
  EXPECT_NE(truncated.error().find(" at line 1 column "), std::string::npos);
}

// A number no double holds used to escape as an exception and end the process.
TEST(JsonDocument, ANumberTooLargeIsAnErrorNotACrash) {
  // 1e400 is beyond double range. The position given is the number's last character: in `
  // "d_model": 1e400}` that is column 17.
  Result<ordered_json> big = parse_json_document("{\"a\": 1,\n \"d_model\": 1e400}");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "number overflow parsing '1e400' at line 2 column 17");
  Result<ordered_json> negative = parse_json_document("[-1e999]");
  ASSERT_FALSE(negative);
  // In "[-1e999]" the number ends at column 7.
  EXPECT_EQ(negative.error(), "number overflow parsing '-1e999' at line 1 column 7");
  // Still reported as too deep when the nesting limit comes first.
  Result<ordered_json> deep = parse_json_document(std::string(200, '[') + "1e400");
  ASSERT_FALSE(deep);
  // The 129th '[' (column 129) breaks the 128-level limit before the number is reached, so the
  // depth error wins over the overflow error.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");
}

// The limit counts every container, so the enclosing object is one of the 128 levels.
TEST(JsonDocument, NestingBeyond128LevelsIsRefusedNotACrash) {
  auto nested = [](size_t levels) {
    // `{"a": ` is 6 characters long, so the k-th '[' sits at column 6+k; the 128th is at 134.
    return "{\"a\": " + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // 128 levels in all (the object and 127 lists) are read.
  EXPECT_TRUE(parse_json_document(nested(127)));
  // 128 lists plus the object make 129 levels. The load is refused at the 128th bracket, column
  // 134.
  Result<ordered_json> deep = parse_json_document(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 134");
  // Deep enough to exhaust the stack when written back as text.
  Result<ordered_json> deeper = parse_json_document("\n" + nested(200000));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), "recursion limit exceeded at line 2 column 134");
  // A syntax error before the limit is the one reported; garbage is not called too deep.
  Result<ordered_json> garbage = parse_json_document("x" + std::string(1000, '['));
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().find(" at line 1 column 1"), std::string::npos) << garbage.error();
  EXPECT_EQ(garbage.error().find("recursion"), std::string::npos) << garbage.error();
  // In the reverse order the depth limit is reached first and reported, matching the error at
  // column 129 above.
  Result<ordered_json> broken_after = parse_json_document(std::string(1000, '[') + "x");
  ASSERT_FALSE(broken_after);
  EXPECT_EQ(broken_after.error(), "recursion limit exceeded at line 1 column 129");
  // Brackets inside strings, escaped quotes included, do not nest.
  const std::string text = "{\"s\": \"\\\"" + std::string(300, '[') + "\", \"t\": [[1]]}";
  Result<ordered_json> in_string = parse_json_document(text);
  ASSERT_TRUE(in_string) << in_string.error();
  EXPECT_EQ((*in_string)["t"][0][0], 1);
}

// The error text is the system's message alone, with no path or prefix added.
TEST(ModelFiles, ReadErrorIsTheSystemsText) {
  testing::TempDir dir;
  Result<std::string> missing = read_file_bytes(dir.path() / "config.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  Result<std::string> directory = read_file_bytes(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Is a directory");

  // The three bytes include an embedded NUL, and all of them must come back, so the read does not
  // stop at a zero byte.
  testing::write_file(dir.path() / "x.bin", std::string("a\0b", 3));
  Result<std::string> bytes = read_file_bytes(dir.path() / "x.bin");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string("a\0b", 3));
}

struct RepairCase {
  const char* name;
  const char* document;
  bool repaired;
  // Compared with dump() output, so the expected text must be compact JSON.
  const char* normalizer_after;  // JSON text of the root's "normalizer", or "absent"
};

class NormalizerRepair : public ::testing::TestWithParam<RepairCase> {};

// A repair happens only when the root is an object whose "normalizer" is an object with "type"
// exactly "Precompiled" and a precompiled_charsmap that is null or absent. The normalizer then
// becomes null and the call returns true. In every other case the call returns false and the
// document must equal its earlier copy.
TEST_P(NormalizerRepair, ReplacesOnlyATopLevelPrecompiledWithoutCharsmap) {
  const RepairCase& c = GetParam();
  // Plain ordered_json::parse is enough because these texts are fixed and valid. ordered_json
  // keeps key order, which the dump comparisons rely on.
  ordered_json doc = ordered_json::parse(c.document);
  const ordered_json before = doc;
  EXPECT_EQ(repair_tokenizer_normalizer(doc), c.repaired);
  if (!c.repaired) {
    EXPECT_EQ(doc, before);
  }
  // For array_root, "absent" holds because an array is not an object.
  if (std::string(c.normalizer_after) == "absent") {
    EXPECT_FALSE(doc.is_object() && doc.contains("normalizer"));
  } else {
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc.at("normalizer").dump(), c.normalizer_after);
  }
}

// A null or missing charsmap is repaired. The following are all left untouched: a present
// charsmap, another type, a lower-case "precompiled", a Precompiled inside a Sequence, a string or
// array normalizer, and an array root.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizerRepair,
    ::testing::Values(
        RepairCase{
            "null_charsmap",
            R"({"a":1,"normalizer":{"type":"Precompiled","precompiled_charsmap":null},"z":2})",
            true, "null"},
        RepairCase{"no_charsmap", R"({"normalizer":{"type":"Precompiled"}})", true, "null"},
        RepairCase{"charsmap_present",
                   R"({"normalizer":{"type":"Precompiled","precompiled_charsmap":"AAAA"}})", false,
                   R"({"type":"Precompiled","precompiled_charsmap":"AAAA"})"},
        RepairCase{"other_type", R"({"normalizer":{"type":"NFKC"}})", false, R"({"type":"NFKC"})"},
        RepairCase{"type_case", R"({"normalizer":{"type":"precompiled"}})", false,
                   R"({"type":"precompiled"})"},
        RepairCase{"nested_in_sequence",
                   R"({"normalizer":{"type":"Sequence","normalizers":[{"type":"Precompiled"}]}})",
                   false, R"({"type":"Sequence","normalizers":[{"type":"Precompiled"}]})"},
        RepairCase{"string_normalizer", R"({"normalizer":"Precompiled"})", false,
                   R"("Precompiled")"},
        RepairCase{"array_normalizer", R"({"normalizer":[{"type":"Precompiled"}]})", false,
                   R"([{"type":"Precompiled"}])"},
        RepairCase{"no_normalizer", R"({"model":{}})", false, "absent"},
        RepairCase{"array_root", R"([{"normalizer":{"type":"Precompiled"}}])", false, "absent"}),
    [](const auto& p) { return std::string(p.param.name); });

// The value is replaced in place, so "normalizer" stays between "version" and "model" instead of
// moving to the end.
TEST(NormalizerRepair, KeepsKeyOrderOfTheDocument) {
  ordered_json doc = ordered_json::parse(
      R"({"version":"1.0","normalizer":{"type":"Precompiled","precompiled_charsmap":null},"model":{}})");
  ASSERT_TRUE(repair_tokenizer_normalizer(doc));
  EXPECT_EQ(doc.dump(), R"({"version":"1.0","normalizer":null,"model":{}})");
}

// normalizer_slot returns a reference to the root's "normalizer" and creates it when needed. A
// null root becomes an object holding the member, and an object without the member gains a null
// one appended last.
TEST(NormalizerSlot, CreatesTheMemberAndObjectsFromNull) {
  ordered_json null_root;
  normalizer_slot(null_root) = "x";
  EXPECT_EQ(null_root.dump(), R"({"normalizer":"x"})");

  ordered_json without = ordered_json::parse(R"({"a":1})");
  EXPECT_TRUE(normalizer_slot(without).is_null());
  EXPECT_EQ(without.dump(), R"({"a":1,"normalizer":null})");
}

}  // namespace
}  // namespace velamor
