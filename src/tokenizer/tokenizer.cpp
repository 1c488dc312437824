/*
 * Builds a Tokenizer from tokenizer.json by parsing it, checking the top-level fields and
 * constructing each component from its "type". The components are the normalizer, pre-tokenizer,
 * Unigram model, post-processor, decoder and added vocabulary. Every reader returns an Err
 * prefixed with where the bad field sits, and the first error aborts the build. encode runs
 * added-token extraction with normalisation, then the optional pre-tokenizer, the model on each
 * split that has no ids yet, and the post-processor. decode maps ids to tokens through the added
 * vocabulary and then the model, and passes them to the decoder chain or joins them with spaces.
 */
#include "tokenizer/tokenizer.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tokenizer/added_vocabulary.h"
#include "tokenizer/components.h"
#include "tokenizer/regex.h"
#include "tokenizer/unicode.h"
#include "tokenizer/unigram.h"

namespace velamor {

using json = nlohmann::json;
using namespace tokenizer;

// The four pointer members stay null when their component is absent from the file; encode, decode
// and max_token_id then skip that component.
struct Tokenizer::Impl {
  NormalizerPtr normalizer;
  PreTokenizerPtr pre_tokenizer;
  Unigram model;
  AddedVocabulary added;
  PostProcessorPtr post_processor;
  DecoderPtr decoder;
};

namespace {

// ---- reading typed fields ----

std::string type_of(const json& v) { return v.type_name(); }

// An absent or null field gives fallback; any other non-boolean value is an error.
Result<bool> read_bool(const json& obj, const char* key, bool fallback, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) {
    return Err{where + ": \"" + key + "\" must be a boolean, not " + type_of(*it)};
  }
  return it->get<bool>();
}

// A null value counts as missing.
Result<std::string> read_string(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Err{where + ": missing \"" + key + "\""};
  if (!it->is_string())
    return Err{where + ": \"" + key + "\" must be a string, not " + type_of(*it)};
  return it->get<std::string>();
}

// single_char must accept the string as exactly one character, so both "ab" and "" are rejected.
Result<char32_t> read_char(const json& obj, const char* key, const std::string& where) {
  auto s = read_string(obj, key, where);
  if (!s) return Err{s.error()};
  auto c = single_char(*s);
  if (!c) return Err{where + ": \"" + key + "\" must be exactly one character"};
  return *c;
}

// Both 3.0 and -1 are rejected: the reader stores them as a float and a signed integer.
Result<std::uint64_t> read_uint(const json& v, const std::string& what) {
  // The reader keeps non-negative integers as unsigned numbers.
  if (!v.is_number_unsigned()) return Err{what + " must be a non-negative integer"};
  return v.get<std::uint64_t>();
}

Result<std::uint64_t> read_uint_field(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Err{where + ": missing \"" + key + "\""};
  return read_uint(*it, where + ": \"" + key + "\"");
}

// A missing key, null and a non-list value all give the same error, because none of them has a
// fallback.
Result<const json*> read_array(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return Err{where + ": \"" + key + "\" must be a list"};
  return &*it;
}

// The component's "type", checked to be a string.
Result<std::string> component_type(const json& v, const std::string& kind) {
  if (!v.is_object()) return Err{kind + " must be an object, not " + type_of(v)};
  auto it = v.find("type");
  if (it == v.end() || !it->is_string()) return Err{kind + " has no \"type\""};
  return it->get<std::string>();
}

Err unsupported(const std::string& kind, const std::string& type) {
  return Err{"unsupported " + kind + " type \"" + type + "\""};
}

// The object must hold exactly one key. "String" is escaped into a literal pattern and "Regex" is
// compiled as written. A value of the wrong kind, such as {"String": 5}, falls through to the
// error at the end.
Result<Regex> read_pattern(const json& obj, const std::string& where) {
  auto it = obj.find("pattern");
  if (it == obj.end() || !it->is_object() || it->size() != 1) {
    return Err{where + ": \"pattern\" must be {\"String\": ...} or {\"Regex\": ...}"};
  }
  if (auto s = it->find("String"); s != it->end() && s->is_string()) {
    auto r = Regex::literal(s->get<std::string>());
    if (!r) return Err{where + ": " + r.error()};
    return r;
  }
  if (auto s = it->find("Regex"); s != it->end() && s->is_string()) {
    auto r = Regex::compile(s->get<std::string>());
    if (!r) return Err{where + ": " + r.error()};
    return r;
  }
  return Err{where + ": \"pattern\" must be {\"String\": ...} or {\"Regex\": ...}"};
}

Result<SplitBehavior> read_behavior(const json& obj, std::optional<SplitBehavior> fallback,
                                    const std::string& where) {
  auto it = obj.find("behavior");
  if (it == obj.end() || it->is_null()) {
    if (fallback) return *fallback;
    return Err{where + ": missing \"behavior\""};
  }
  // A non-string behavior becomes an empty string, which matches no name and is reported with its
  // JSON text.
  const std::string b = it->is_string() ? it->get<std::string>() : std::string();
  if (b == "Removed") return SplitBehavior::Removed;
  if (b == "Isolated") return SplitBehavior::Isolated;
  if (b == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (b == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (b == "Contiguous") return SplitBehavior::Contiguous;
  return Err{where + ": unknown split behavior " + it->dump()};
}

struct MetaspaceConfig {
  char32_t replacement;
  PrependScheme scheme;
  bool split;
};

// prepend_scheme defaults to always.
Result<MetaspaceConfig> read_metaspace(const json& v, const std::string& where) {
  auto replacement = read_char(v, "replacement", where);
  if (!replacement) return Err{replacement.error()};
  PrependScheme scheme = PrependScheme::Always;
  if (auto it = v.find("prepend_scheme"); it != v.end() && !it->is_null()) {
    const std::string s = it->is_string() ? it->get<std::string>() : std::string();
    if (s == "first") {
      scheme = PrependScheme::First;
    } else if (s == "never") {
      scheme = PrependScheme::Never;
    } else if (s == "always") {
      scheme = PrependScheme::Always;
    } else {
      return Err{where + ": unknown prepend_scheme " + it->dump()};
    }
  }
  // The legacy flag: false means "never", and must not contradict an explicit scheme.
  if (auto it = v.find("add_prefix_space"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return Err{where + ": \"add_prefix_space\" must be a boolean"};
    // An add_prefix_space of false passes only with an explicit prepend_scheme of "never". Without
    // prepend_scheme, the default always makes it an error, and true passes with any scheme.
    if (!it->get<bool>()) {
      if (scheme != PrependScheme::Never) {
        return Err{where + ": add_prefix_space does not match declared prepend_scheme"};
      }
    }
  }
  // split defaults to true.
  auto split = read_bool(v, "split", true, where);
  if (!split) return Err{split.error()};
  return MetaspaceConfig{*replacement, scheme, *split};
}

// ---- components ----

Result<NormalizerPtr> make_normalizer(const json& v) {
  // A Sequence is built recursively, and the first part that fails returns its error as is.
  auto type = component_type(v, "normalizer");
  if (!type) return Err{type.error()};
  const std::string& t = *type;
  const std::string where = t + " normalizer";
  if (t == "Sequence") {
    auto list = read_array(v, "normalizers", where);
    if (!list) return Err{list.error()};
    std::vector<NormalizerPtr> parts;
    for (const json& item : **list) {
      auto p = make_normalizer(item);
      if (!p) return p;
      parts.push_back(std::move(p).value());
    }
    return NormalizerPtr(std::make_shared<SequenceNormalizer>(std::move(parts)));
  }
  if (t == "NFC") return NormalizerPtr(std::make_shared<UnicodeNormalizer>(NormalForm::Nfc));
  if (t == "NFD") return NormalizerPtr(std::make_shared<UnicodeNormalizer>(NormalForm::Nfd));
  if (t == "NFKC") return NormalizerPtr(std::make_shared<UnicodeNormalizer>(NormalForm::Nfkc));
  if (t == "NFKD") return NormalizerPtr(std::make_shared<UnicodeNormalizer>(NormalForm::Nfkd));
  if (t == "Lowercase") return NormalizerPtr(std::make_shared<LowercaseNormalizer>());
  if (t == "StripAccents") return NormalizerPtr(std::make_shared<StripAccentsNormalizer>());
  if (t == "Strip") {
    auto left = v.find("strip_left");
    auto right = v.find("strip_right");
    // Unlike read_bool, both flags are required here and have no default.
    if (left == v.end() || !left->is_boolean() || right == v.end() || !right->is_boolean()) {
      return Err{where + ": \"strip_left\" and \"strip_right\" must be booleans"};
    }
    return NormalizerPtr(std::make_shared<StripNormalizer>(left->get<bool>(), right->get<bool>()));
  }
  if (t == "Replace") {
    auto regex = read_pattern(v, where);
    if (!regex) return Err{regex.error()};
    auto content = read_string(v, "content", where);
    if (!content) return Err{content.error()};
    return NormalizerPtr(
        std::make_shared<ReplaceNormalizer>(std::move(regex).value(), std::move(content).value()));
  }
  if (t == "Prepend") {
    auto prefix = read_string(v, "prepend", where);
    if (!prefix) return Err{prefix.error()};
    return NormalizerPtr(std::make_shared<PrependNormalizer>(std::move(prefix).value()));
  }
  // Precompiled is rejected whether or not a charsmap is given; only the message differs.
  if (t == "Precompiled") {
    auto it = v.find("precompiled_charsmap");
    if (it == v.end() || it->is_null()) {
      return Err{"Precompiled normalizer without a precompiled_charsmap is not supported"};
    }
    return Err{"unsupported normalizer type \"Precompiled\" (a precompiled charsmap)"};
  }
  return unsupported("normalizer", t);
}

Result<PreTokenizerPtr> make_pre_tokenizer(const json& v) {
  // Split requires a behavior, while Punctuation defaults to Isolated.
  auto type = component_type(v, "pre_tokenizer");
  if (!type) return Err{type.error()};
  const std::string& t = *type;
  const std::string where = t + " pre_tokenizer";
  if (t == "Sequence") {
    auto list = read_array(v, "pretokenizers", where);
    if (!list) return Err{list.error()};
    std::vector<PreTokenizerPtr> parts;
    for (const json& item : **list) {
      auto p = make_pre_tokenizer(item);
      if (!p) return p;
      parts.push_back(std::move(p).value());
    }
    return PreTokenizerPtr(std::make_shared<SequencePreTokenizer>(std::move(parts)));
  }
  if (t == "WhitespaceSplit")
    return PreTokenizerPtr(std::make_shared<WhitespaceSplitPreTokenizer>());
  if (t == "Whitespace") return PreTokenizerPtr(std::make_shared<WhitespacePreTokenizer>());
  if (t == "BertPreTokenizer") return PreTokenizerPtr(std::make_shared<BertPreTokenizer>());
  if (t == "Metaspace") {
    auto c = read_metaspace(v, where);
    if (!c) return Err{c.error()};
    return PreTokenizerPtr(
        std::make_shared<MetaspacePreTokenizer>(c->replacement, c->scheme, c->split));
  }
  if (t == "Split") {
    auto regex = read_pattern(v, where);
    if (!regex) return Err{regex.error()};
    auto behavior = read_behavior(v, std::nullopt, where);
    if (!behavior) return Err{behavior.error()};
    auto invert = read_bool(v, "invert", false, where);
    if (!invert) return Err{invert.error()};
    return PreTokenizerPtr(
        std::make_shared<SplitPreTokenizer>(std::move(regex).value(), *behavior, *invert));
  }
  if (t == "Punctuation") {
    auto behavior = read_behavior(v, SplitBehavior::Isolated, where);
    if (!behavior) return Err{behavior.error()};
    return PreTokenizerPtr(std::make_shared<PunctuationPreTokenizer>(*behavior));
  }
  if (t == "Digits") {
    auto individual = read_bool(v, "individual_digits", false, where);
    if (!individual) return Err{individual.error()};
    return PreTokenizerPtr(std::make_shared<DigitsPreTokenizer>(*individual));
  }
  if (t == "CharDelimiterSplit") {
    auto d = read_char(v, "delimiter", where);
    if (!d) return Err{d.error()};
    return PreTokenizerPtr(std::make_shared<CharDelimiterSplitPreTokenizer>(*d));
  }
  return unsupported("pre_tokenizer", t);
}

Result<DecoderPtr> make_decoder(const json& v) {
  auto type = component_type(v, "decoder");
  if (!type) return Err{type.error()};
  const std::string& t = *type;
  const std::string where = t + " decoder";
  if (t == "Sequence") {
    auto list = read_array(v, "decoders", where);
    if (!list) return Err{list.error()};
    std::vector<DecoderPtr> parts;
    for (const json& item : **list) {
      auto p = make_decoder(item);
      if (!p) return p;
      parts.push_back(std::move(p).value());
    }
    return DecoderPtr(std::make_shared<SequenceDecoder>(std::move(parts)));
  }
  if (t == "Metaspace") {
    // The Metaspace decoder uses the replacement and scheme only; the split flag is read and
    // validated but not passed on.
    auto c = read_metaspace(v, where);
    if (!c) return Err{c.error()};
    return DecoderPtr(std::make_shared<MetaspaceDecoder>(c->replacement, c->scheme));
  }
  if (t == "Replace") {
    auto regex = read_pattern(v, where);
    if (!regex) return Err{regex.error()};
    auto content = read_string(v, "content", where);
    if (!content) return Err{content.error()};
    return DecoderPtr(
        std::make_shared<ReplaceDecoder>(std::move(regex).value(), std::move(content).value()));
  }
  if (t == "Strip") {
    auto content = read_char(v, "content", where);
    if (!content) return Err{content.error()};
    auto start = read_uint_field(v, "start", where);
    if (!start) return Err{start.error()};
    auto stop = read_uint_field(v, "stop", where);
    if (!stop) return Err{stop.error()};
    return DecoderPtr(std::make_shared<StripDecoder>(*content, *start, *stop));
  }
  if (t == "Fuse") return DecoderPtr(std::make_shared<FuseDecoder>());
  if (t == "ByteFallback") return DecoderPtr(std::make_shared<ByteFallbackDecoder>());
  return unsupported("decoder", t);
}

// [token, id] of BertProcessing and RobertaProcessing.
Result<std::uint32_t> read_token_pair(const json& v, const char* key, const std::string& where) {
  // The token string is checked but not kept; only the id is returned, and it must fit in 32 bits.
  auto it = v.find(key);
  if (it == v.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_string()) {
    return Err{where + ": \"" + key + "\" must be [token, id]"};
  }
  auto id = read_uint((*it)[1], where + ": the id of \"" + key + "\"");
  if (!id) return Err{id.error()};
  if (*id > UINT32_MAX) return Err{where + ": the id of \"" + key + "\" is too large"};
  return static_cast<std::uint32_t>(*id);
}

Result<PostProcessorPtr> make_post_processor(const json& v) {
  // TemplateProcessing reads only "single". A missing or null "single" means a template that is
  // just the input sequence.
  auto type = component_type(v, "post_processor");
  if (!type) return Err{type.error()};
  const std::string& t = *type;
  const std::string where = t + " post_processor";
  if (t == "TemplateProcessing") {
    std::vector<TemplatePiece> single;
    auto it = v.find("single");
    if (it == v.end() || it->is_null()) {
      single.push_back({true, {}});
    } else {
      if (!it->is_array()) return Err{where + ": \"single\" must be a list of pieces"};
      for (const json& p : *it) {
        if (!p.is_object() || p.size() != 1) return Err{where + ": bad template piece " + p.dump()};
        if (auto s = p.find("Sequence"); s != p.end()) {
          // A Sequence piece whose value is not an object with an "id" gets a null id, which is
          // neither "A" nor "B" and so is a bad piece.
          const json id = s->is_object() && s->contains("id") ? (*s)["id"] : json();
          if (id == "A") {
            single.push_back({true, {}});
          } else if (id == "B") {
            return Err{where + ": the single template cannot use $B"};
          } else {
            return Err{where + ": bad template piece " + p.dump()};
          }
        } else if (auto sp = p.find("SpecialToken"); sp != p.end()) {
          if (!sp->is_object() || !sp->contains("id") || !(*sp)["id"].is_string()) {
            return Err{where + ": bad template piece " + p.dump()};
          }
          single.push_back({false, (*sp)["id"].get<std::string>()});
        } else {
          return Err{where + ": bad template piece " + p.dump()};
        }
      }
    }
    const json empty = json::object();
    auto st = v.find("special_tokens");
    const json& specials = (st == v.end() || st->is_null()) ? empty : *st;
    if (!specials.is_object()) return Err{where + ": \"special_tokens\" must be an object"};
    // special_ids[k] holds the ids of the k-th SpecialToken piece in single, in template order,
    // and each piece may have several ids.
    std::vector<std::vector<std::uint32_t>> special_ids;
    for (const TemplatePiece& p : single) {
      if (p.is_sequence) continue;
      auto entry = specials.find(p.special);
      if (entry == specials.end()) {
        return Err{where + ": special token \"" + p.special +
                   "\" of the template is missing from special_tokens"};
      }
      auto ids = entry->find("ids");
      if (!entry->is_object() || ids == entry->end() || !ids->is_array()) {
        return Err{where + ": special token \"" + p.special + "\" has no ids"};
      }
      std::vector<std::uint32_t> list;
      for (const json& id : *ids) {
        auto n = read_uint(id, where + ": an id of \"" + p.special + "\"");
        if (!n) return Err{n.error()};
        if (*n > UINT32_MAX) return Err{where + ": an id of \"" + p.special + "\" is too large"};
        list.push_back(static_cast<std::uint32_t>(*n));
      }
      special_ids.push_back(std::move(list));
    }
    return PostProcessorPtr(
        std::make_shared<TemplateProcessor>(std::move(single), std::move(special_ids)));
  }
  if (t == "BertProcessing" || t == "RobertaProcessing") {
    auto sep = read_token_pair(v, "sep", where);
    if (!sep) return Err{sep.error()};
    auto cls = read_token_pair(v, "cls", where);
    if (!cls) return Err{cls.error()};
    // Both types map to the same processor, given cls and then sep.
    return PostProcessorPtr(std::make_shared<WrapProcessor>(*cls, *sep));
  }
  if (t == "Sequence") {
    auto list = read_array(v, "processors", where);
    if (!list) return Err{list.error()};
    std::vector<PostProcessorPtr> parts;
    for (const json& item : **list) {
      auto p = make_post_processor(item);
      if (!p) return p;
      parts.push_back(std::move(p).value());
    }
    return PostProcessorPtr(std::make_shared<SequenceProcessor>(std::move(parts)));
  }
  return unsupported("post_processor", t);
}

// Takes a non-const document so the piece strings can be moved out of it.
Result<Unigram> make_model(json& v) {
  auto type = component_type(v, "model");
  if (!type) return Err{type.error()};
  if (*type != "Unigram") return unsupported("model", *type);
  const std::string where = "Unigram model";
  auto list = v.find("vocab");
  if (list == v.end() || !list->is_array()) return Err{where + ": \"vocab\" must be a list"};
  std::vector<std::pair<std::string, double>> vocab;
  vocab.reserve(list->size());
  for (json& row : *list) {
    if (!row.is_array() || row.size() != 2 || !row[0].is_string() || !row[1].is_number()) {
      // vocab.size() equals the index of the failing row, because every accepted row appends one
      // entry.
      return Err{where + ": vocabulary row " + std::to_string(vocab.size()) +
                 " must be [piece, score]"};
    }
    // The document is ours to consume: take the piece instead of copying it.
    vocab.emplace_back(std::move(row[0].get_ref<std::string&>()), row[1].get<double>());
  }
  std::optional<std::size_t> unk_id;
  if (auto it = v.find("unk_id"); it != v.end() && !it->is_null()) {
    auto n = read_uint(*it, where + ": \"unk_id\"");
    if (!n) return Err{n.error()};
    // Whether unk_id names a valid vocabulary row is left to Unigram::create.
    unk_id = static_cast<std::size_t>(*n);
  }
  auto byte_fallback = read_bool(v, "byte_fallback", false, where);
  if (!byte_fallback) return Err{byte_fallback.error()};
  return Unigram::create(std::move(vocab), unk_id, *byte_fallback);
}

// An absent or null "added_tokens" gives an empty list. normalized defaults to true and the other
// flags to false.
Result<std::vector<AddedToken>> read_added_tokens(const json& root) {
  std::vector<AddedToken> out;
  auto it = root.find("added_tokens");
  if (it == root.end() || it->is_null()) return out;
  if (!it->is_array()) return Err{"\"added_tokens\" must be a list"};
  for (const json& item : *it) {
    const std::string where = "added token";
    if (!item.is_object()) return Err{"every added token must be an object"};
    auto content = read_string(item, "content", where);
    if (!content) return Err{content.error()};
    AddedToken t;
    t.content = std::move(content).value();
    const std::string w = where + " \"" + t.content + "\"";
    auto single_word = read_bool(item, "single_word", false, w);
    auto lstrip = read_bool(item, "lstrip", false, w);
    auto rstrip = read_bool(item, "rstrip", false, w);
    auto normalized = read_bool(item, "normalized", true, w);
    auto special = read_bool(item, "special", false, w);
    // All five flags are read before checking, so the error reported is the first failure in this
    // order.
    for (const auto* r : {&single_word, &lstrip, &rstrip, &normalized, &special}) {
      if (!*r) return Err{r->error()};
    }
    t.single_word = *single_word;
    t.lstrip = *lstrip;
    t.rstrip = *rstrip;
    t.normalized = *normalized;
    t.special = *special;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  json root;
  try {
    // nlohmann parse errors are thrown as exceptions and turned into an Err here.
    root = json::parse(json_text.begin(), json_text.end());
  } catch (const json::exception& e) {  // a syntax error, or a number too large (1e400)
    return Err{std::string("tokenizer.json is not valid JSON: ") + e.what()};
  }
  if (!root.is_object()) return Err{"tokenizer.json must hold a JSON object"};

  // An absent or null version is accepted; otherwise only the string "1.0" is.
  if (auto it = root.find("version"); it != root.end() && !it->is_null()) {
    if (!it->is_string() || it->get<std::string>() != "1.0") {
      return Err{"Unknown tokenizer version '" +
                 (it->is_string() ? it->get<std::string>() : it->dump()) + "'"};
    }
  }
  // Any non-null value of these keys is rejected.
  for (const char* key : {"truncation", "padding"}) {
    if (auto it = root.find(key); it != root.end() && !it->is_null()) {
      return Err{std::string(key) + " is not supported (it must be null)"};
    }
  }

  auto impl = std::make_shared<Impl>();
  if (auto it = root.find("normalizer"); it != root.end() && !it->is_null()) {
    auto n = make_normalizer(*it);
    if (!n) return Err{n.error()};
    impl->normalizer = std::move(n).value();
  }
  if (auto it = root.find("pre_tokenizer"); it != root.end() && !it->is_null()) {
    auto p = make_pre_tokenizer(*it);
    if (!p) return Err{p.error()};
    impl->pre_tokenizer = std::move(p).value();
  }
  auto model_it = root.find("model");
  // Only the model is required; every other component may be absent or null.
  if (model_it == root.end() || model_it->is_null()) return Err{"Model missing."};
  auto model = make_model(*model_it);
  if (!model) return Err{model.error()};
  impl->model = std::move(model).value();
  if (auto it = root.find("post_processor"); it != root.end() && !it->is_null()) {
    auto p = make_post_processor(*it);
    if (!p) return Err{p.error()};
    impl->post_processor = std::move(p).value();
  }
  if (auto it = root.find("decoder"); it != root.end() && !it->is_null()) {
    auto d = make_decoder(*it);
    if (!d) return Err{d.error()};
    impl->decoder = std::move(d).value();
  }
  auto tokens = read_added_tokens(root);
  if (!tokens) return Err{tokens.error()};
  // Built last because it needs both the finished model and the normalizer.
  auto added = AddedVocabulary::create(*tokens, impl->model, impl->normalizer.get());
  if (!added) return Err{added.error()};
  impl->added = std::move(added).value();
  return Tokenizer(std::move(impl));
}

Result<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text,
                                                     bool add_special_tokens) const {
  // Checked first, so no component ever sees invalid UTF-8.
  if (!is_valid_utf8(text)) return Err{"the text to encode is not valid UTF-8"};
  const Impl& impl = *impl_;
  auto pre = impl.added.extract_and_normalize(text, impl.normalizer.get());
  if (!pre) return Err{pre.error()};
  if (impl.pre_tokenizer) {
    if (auto r = impl.pre_tokenizer->pre_tokenize(pre.value()); !r) return Err{r.error()};
  }
  std::vector<std::uint32_t> ids;
  for (Split& s : pre.value().splits()) {
    // Splits that already carry ids, as extracted added tokens do, bypass the model.
    if (s.ids) {
      ids.insert(ids.end(), s.ids->begin(), s.ids->end());
      continue;
    }
    // The model appends its ids for this split to ids.
    if (auto r = impl.model.tokenize(s.normalized.get(), ids); !r) return Err{r.error()};
  }
  if (impl.post_processor) return impl.post_processor->process(std::move(ids), add_special_tokens);
  return ids;
}

// An id known to neither the added vocabulary nor the model is dropped silently. The added
// vocabulary is checked first, so it wins when both know an id. skip_special_tokens drops only
// tokens that the added vocabulary marks as special.
Result<std::string> Tokenizer::decode(std::span<const std::uint32_t> ids,
                                      bool skip_special_tokens) const {
  const Impl& impl = *impl_;
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (std::uint32_t id : ids) {
    const std::string* token = impl.added.id_to_token(id);
    if (token == nullptr) token = impl.model.id_to_token(id);
    if (token == nullptr) continue;
    if (skip_special_tokens && impl.added.is_special(*token)) continue;
    tokens.push_back(*token);
  }
  std::string out;
  if (!impl.decoder) {
    // With no decoder, tokens are joined by single spaces, so ["a","b"] gives "a b".
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out += tokens[i];
    }
    return out;
  }
  auto decoded = impl.decoder->decode_chain(std::move(tokens));
  if (!decoded) return Err{decoded.error()};
  // Decoder output is concatenated with no separator.
  for (const std::string& t : *decoded) out += t;
  return out;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  return impl_->added.token_to_id(token, impl_->model);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  const std::string* token = impl_->added.id_to_token(id);
  if (token == nullptr) token = impl_->model.id_to_token(id);
  if (token == nullptr) return std::nullopt;
  return *token;
}

std::size_t Tokenizer::vocab_size() const { return impl_->model.vocab_size(); }

// Model ids are taken as 0..n-1, so the model contributes n-1. value_or(id) makes the first id
// considered the starting maximum. Example: 100 model pieces and an added token with id 105 give
// 105. With no vocabulary, no added tokens and no post-processor, the result is empty.
std::optional<std::uint32_t> Tokenizer::max_token_id() const {
  std::optional<std::uint32_t> largest;
  auto consider = [&largest](std::uint32_t id) { largest = std::max(largest.value_or(id), id); };
  if (const std::size_t n = impl_->model.vocab_size(); n > 0) {
    consider(static_cast<std::uint32_t>(n - 1));
  }
  if (auto added = impl_->added.max_id()) consider(*added);
  // Around no ids at all, the post-processor gives exactly the ids it inserts.
  if (impl_->post_processor) {
    for (std::uint32_t id : impl_->post_processor->process({}, true)) consider(id);
  }
  return largest;
}

// The same test as is_regex_limit_error, offered in the velamor namespace.
bool is_pattern_limit_error(std::string_view error) { return is_regex_limit_error(error); }

}  // namespace velamor
