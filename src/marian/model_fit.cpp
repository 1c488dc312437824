/*
 * Checks, before any sentence is translated, that the loaded encoder session, decoder session,
 * config.json and tokenizer agree with each other. check_model_fit reads decoder_start_token_id
 * and the config values first, then compares the encoder's output width with the decoder's
 * hidden-state input. It then runs check_encoder and check_decoder, which pass each tensor through
 * expect by name, element type and dimensions. Only when the decoder's logits declare a fixed
 * vocabulary width does check_ids test the start token and the tokenizer's ids against it. The
 * first disagreement ends the check with a message naming its file.
 */
#include "marian/model_fit.h"

#include <fmt/format.h>
#include <onnxruntime_c_api.h>

#include <optional>
#include <string_view>
#include <vector>

#include "core/translation_model_layout.h"
#include "marian/model_files.h"

namespace velamor {
namespace {

// The element types as the ints TensorSpec stores, so expect compares them by plain equality.
constexpr int INT64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
constexpr int FLOAT = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr int BOOL = ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
// A Dim holding ANY is never compared; it is Dim's default, so `{}` in a dims list accepts any
// size.
constexpr int64_t ANY = -1;
// At most this many names go into an error text; six inputs read "a, b, c, d …".
constexpr size_t NAMES_SHOWN = 4;

// Type 0 is what describe leaves for an input or output that is no tensor; types without a name
// here show their number.
std::string element_name(int type) {
  switch (type) {
    case 0:
      return "no tensor";
    case INT64:
      return "a tensor of 64-bit integers";
    case FLOAT:
      return "a tensor of 32-bit floats";
    case BOOL:
      return "a tensor of booleans";
    default:
      return fmt::format("a tensor of element type {}", type);
  }
}

// "a, b, c, d …" for an error text.
std::string some_names(const std::vector<TensorSpec>& specs) {
  std::string out;
  for (size_t i = 0; i < specs.size() && i < NAMES_SHOWN; ++i) {
    out += (i > 0 ? ", " : "") + specs[i].name;
  }
  if (specs.size() > NAMES_SHOWN) out += " …";
  // An empty list reads "none" rather than leaving empty parentheses in the message.
  return out.empty() ? "none" : out;
}

// Linear search by exact name, first match wins; the pointer stays valid only while `specs` does.
const TensorSpec* find(const std::vector<TensorSpec>& specs, std::string_view name) {
  for (const TensorSpec& spec : specs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// A dimension a tensor must have (ANY: whatever it declares), and where the value comes from.
struct Dim {
  int64_t value = ANY;
  // Names the config value the dimension came from, for the error text; left empty with ANY.
  const char* source = "";
};

// One side of a session: its file's name and its inputs or outputs.
struct Side {
  const char* file;
  const char* kind;  // "input" or "output"
  // A reference to the session's vector, so a Side must not outlive the OnnxSession it was built
  // from.
  const std::vector<TensorSpec>& specs;
};

// The tensor `name` of `side`: present, of the element type, and of the dimensions where it
// declares them.
Result<const TensorSpec*> expect(const Side& side, const std::string& name, int type,
                                 const std::vector<Dim>& dims) {
  // Checks in this order: presence, element type, then shape, so each message names the first
  // difference only.
  const TensorSpec* spec = find(side.specs, name);
  if (spec == nullptr) {
    return Err{fmt::format("{} has no {} {} (its {}s: {})", side.file, side.kind, name, side.kind,
                           some_names(side.specs))};
  }
  if (spec->element_type != type) {
    return Err{fmt::format("{}: {} {} is {} where {} is needed", side.file, side.kind, name,
                           element_name(spec->element_type), element_name(type))};
  }
  if (spec->dims.empty()) return spec;  // no shape declared
  // The rank must match exactly once a shape is declared; only single dimensions may be open.
  if (spec->dims.size() != dims.size()) {
    return Err{fmt::format("{}: {} {} has {} dimensions where {} are needed", side.file, side.kind,
                           name, spec->dims.size(), dims.size())};
  }
  for (size_t k = 0; k < dims.size(); ++k) {
    // A negative declared dimension is open and passes. With d_model 512, [-1, -1, 512] passes
    // {{}, {}, {512}}, while [1, -1, 768] fails at k = 2 with "768 where 512 is needed (d_model of
    // config.json)".
    if (dims[k].value == ANY || spec->dims[k] < 0 || spec->dims[k] == dims[k].value) continue;
    return Err{fmt::format("{}: dimension {} of {} {} is {} where {} is needed ({})", side.file, k,
                           side.kind, name, spec->dims[k], dims[k].value, dims[k].source)};
  }
  return spec;
}

// A declared dimension, or nullopt where the file names it or leaves it open.
std::optional<int64_t> fixed_dim(const TensorSpec& spec, size_t k) {
  // An index past the rank, including any index into an undeclared shape, also gives nullopt,
  // leaving nothing to compare.
  if (k >= spec.dims.size() || spec.dims[k] < 0) return std::nullopt;
  return spec.dims[k];
}

// ("past_key_values", 2, "encoder", "value") gives "past_key_values.2.encoder.value".
std::string cache_name(const char* prefix, int64_t layer, const char* part, const char* kind) {
  return fmt::format("{}.{}.{}.{}", prefix, layer, part, kind);
}

// How many layers of decoder caches the decoder takes: past_key_values.0.decoder.key onwards.
int64_t cache_layers(const std::vector<TensorSpec>& inputs) {
  // Counting stops at the first gap: caches for layers 0, 1 and 3 count as 2 layers, and the
  // comparison with decoder_layers then reports the mismatch.
  int64_t n = 0;
  while (find(inputs, cache_name("past_key_values", n, "decoder", "key")) != nullptr) ++n;
  return n;
}

// The encoder must take input_ids and attention_mask as rank-2 int64 tensors and nothing else, and
// give last_hidden_state as a rank-3 float tensor whose last dimension is d_model.
Result<> check_encoder(const OnnxSession& encoder, int64_t d_model) {
  const Side in{TRANSLATION_ENCODER_FILE, "input", encoder.inputs()};
  const Side out{TRANSLATION_ENCODER_FILE, "output", encoder.outputs()};
  for (const char* name : {"input_ids", "attention_mask"}) {
    if (auto r = expect(in, name, INT64, {{}, {}}); !r) return Err{r.error()};
  }
  // Tested only after both names were found, so a count of 2 means exactly those two inputs.
  if (encoder.inputs().size() != 2) {
    return Err{fmt::format("{} takes inputs besides input_ids and attention_mask ({})",
                           TRANSLATION_ENCODER_FILE, some_names(encoder.inputs()))};
  }
  if (auto r =
          expect(out, "last_hidden_state", FLOAT, {{}, {}, {d_model, "d_model of config.json"}});
      !r) {
    return Err{r.error()};
  }
  return success();
}

// The decoder's fixed inputs are checked before its cache inputs, and logits last, after the input
// count.
Result<> check_decoder(const OnnxSession& decoder, const MarianConfig& config) {
  const Side in{TRANSLATION_DECODER_FILE, "input", decoder.inputs()};
  const Side out{TRANSLATION_DECODER_FILE, "output", decoder.outputs()};
  const Dim width{config.d_model, "d_model of config.json"};
  if (auto r = expect(in, "encoder_attention_mask", INT64, {{}, {}}); !r) return Err{r.error()};
  if (auto r = expect(in, "input_ids", INT64, {{}, {}}); !r) return Err{r.error()};
  if (auto r = expect(in, "encoder_hidden_states", FLOAT, {{}, {}, width}); !r) {
    return Err{r.error()};
  }
  if (auto r = expect(in, "use_cache_branch", BOOL, {{}}); !r) return Err{r.error()};

  // With decoder_layers 6, inputs past_key_values.0 to .5 pass; caches up to .7 give "takes the
  // caches of 8 layers".
  const int64_t layers = cache_layers(decoder.inputs());
  if (layers != config.decoder_layers) {
    return Err{
        fmt::format("decoder_layers is {} in config.json, but {} takes the caches of {} "
                    "layers",
                    config.decoder_layers, TRANSLATION_DECODER_FILE, layers)};
  }
  const Dim heads{config.decoder_attention_heads, "decoder_attention_heads of config.json"};
  // check_model_fit has already made the heads positive and divisors of d_model, so the division
  // is exact: 512 / 8 gives caches shaped [any, 8, any, 64].
  const Dim head_dim{config.d_model / config.decoder_attention_heads,
                     "d_model / decoder_attention_heads of config.json"};
  // Each layer needs a past input and a present output for the decoder and encoder caches, both
  // key and value.
  for (int64_t j = 0; j < layers; ++j) {
    for (const char* part : {"decoder", "encoder"}) {
      for (const char* kind : {"key", "value"}) {
        if (auto r = expect(in, cache_name("past_key_values", j, part, kind), FLOAT,
                            {{}, heads, {}, head_dim});
            !r) {
          return Err{r.error()};
        }
        if (auto r =
                expect(out, cache_name("present", j, part, kind), FLOAT, {{}, heads, {}, head_dim});
            !r) {
          return Err{r.error()};
        }
      }
    }
  }
  // encoder_attention_mask, input_ids, encoder_hidden_states, use_cache_branch and four caches
  // per layer: the loop feeds nothing else.
  if (decoder.inputs().size() != 4 + 4 * static_cast<size_t>(layers)) {
    return Err{fmt::format("{} takes inputs besides those of a Marian decoder ({})",
                           TRANSLATION_DECODER_FILE, some_names(decoder.inputs()))};
  }
  // The vocabulary width is left open here; check_model_fit reads it from dimension 2 and passes
  // it to check_ids.
  if (auto r = expect(out, "logits", FLOAT, {{}, {}, {}}); !r) return Err{r.error()};
  return success();
}

// Every id the tokenizer can give, and the decoder's start token, within the vocabulary of `v`
// rows of logits.
Result<> check_ids(const ModelParts& parts, int64_t start, int64_t v) {
  // The start token is fed as the first decoder id, so it must be a row of the logits: with v =
  // 65001, 65000 passes and 65001 fails.
  if (start < 0 || start >= v) {
    return Err{fmt::format(
        "decoder_start_token_id {} of config.json lies outside the decoder's vocabulary of {}",
        start, v)};
  }
  // v is positive here (check_model_fit rejects 0, and fixed_dim never gives a negative), so the
  // unsigned cast keeps its value.
  const auto rows = static_cast<uint64_t>(v);
  if (parts.tokenizer.vocab_size() > rows) {
    return Err{fmt::format("{} holds {} pieces, the decoder's vocabulary {}",
                           TRANSLATION_TOKENIZER_FILE, parts.tokenizer.vocab_size(), v)};
  }
  const auto& doc = parts.tokenizer_document;
  // Entries that are not objects or lack an integer id are skipped; a negative id fails because
  // is_number_unsigned is false for it.
  if (auto added = doc.is_object() ? doc.find("added_tokens") : doc.end();
      doc.is_object() && added != doc.end() && added->is_array()) {
    for (const auto& token : *added) {
      auto id = token.is_object() ? token.find("id") : token.end();
      if (!token.is_object() || id == token.end() || !id->is_number_integer()) continue;
      if (id->is_number_unsigned() && id->get<uint64_t>() < rows) continue;
      return Err{fmt::format(
          "{}: the added token {} has the id {}, outside the decoder's "
          "vocabulary of {}",
          TRANSLATION_TOKENIZER_FILE, token.value("content", std::string("?")), id->dump(), v)};
    }
  }
  // The largest id the tokenizer reports, when it reports one, must also be below v; nullopt skips
  // this test.
  if (std::optional<uint32_t> largest = parts.tokenizer.max_token_id();
      largest && *largest >= rows) {
    return Err{
        fmt::format("{} gives ids up to {} (added or special tokens), outside the "
                    "decoder's vocabulary of {}",
                    TRANSLATION_TOKENIZER_FILE, *largest, v)};
  }
  return success();
}

}  // namespace

// The start token is checked first, then the head arithmetic and the cross-file width, then each
// file, then the ids.
Result<> check_model_fit(const ModelParts& parts) {
  // Read apart from read_marian_config, which would silently use the default 65000; here an absent
  // or non-integer start token is an error.
  const std::optional<int64_t> start = config_value(parts.config, "decoder_start_token_id");
  if (!start) {
    // Separates a missing key from one holding "65000", 6.0 or null, which config_value also turns
    // into nullopt.
    const bool present =
        parts.config.is_object() && parts.config.contains("decoder_start_token_id");
    return Err{present ? fmt::format("{}: decoder_start_token_id is no integer ({})",
                                     TRANSLATION_CONFIG_FILE,
                                     parts.config["decoder_start_token_id"].dump())
                       : fmt::format("{} has no decoder_start_token_id", TRANSLATION_CONFIG_FILE)};
  }
  const MarianConfig config = read_marian_config(parts.config);
  // Guards the division in check_decoder: d_model 512 with 6 heads fails, as 512 % 6 is 2.
  if (config.decoder_attention_heads <= 0 || config.d_model <= 0 ||
      config.d_model % config.decoder_attention_heads != 0) {
    return Err{fmt::format("{}: d_model {} is no positive multiple of decoder_attention_heads {}",
                           TRANSLATION_CONFIG_FILE, config.d_model,
                           config.decoder_attention_heads)};
  }

  // The encoder's output is fed to the decoder as it is: both must have the same width.
  const TensorSpec* hidden = find(parts.encoder.outputs(), "last_hidden_state");
  const TensorSpec* fed = find(parts.decoder.inputs(), "encoder_hidden_states");
  // Compared only when both sides declare a fixed width; [-1, -1, 512] against [-1, -1, 1024]
  // fails here, before either file is held against d_model.
  if (hidden != nullptr && fed != nullptr && fixed_dim(*hidden, 2) && fixed_dim(*fed, 2) &&
      *fixed_dim(*hidden, 2) != *fixed_dim(*fed, 2)) {
    return Err{
        fmt::format("{} gives last_hidden_state {} wide, {} takes encoder_hidden_states {} "
                    "wide",
                    TRANSLATION_ENCODER_FILE, *fixed_dim(*hidden, 2), TRANSLATION_DECODER_FILE,
                    *fixed_dim(*fed, 2))};
  }

  // Each file on its own: the names, element types and dimensions the loop relies on.
  if (auto r = check_encoder(parts.encoder, config.d_model); !r) {
    // Both files in each other's place read best as such.
    if (find(parts.encoder.inputs(), "encoder_hidden_states") != nullptr &&
        find(parts.decoder.inputs(), "attention_mask") != nullptr) {
      // Detected only after the encoder check has failed, so a correct pair never takes this path.
      return Err{fmt::format("{} and {} are each other's", TRANSLATION_ENCODER_FILE,
                             TRANSLATION_DECODER_FILE)};
    }
    return r;
  }
  if (auto r = check_decoder(parts.decoder, config); !r) return r;

  // The vocabulary width is the logits' dimension 2; when it is open or the tensor is absent, the
  // if is skipped.
  const TensorSpec* logits = find(parts.decoder.outputs(), "logits");
  if (std::optional<int64_t> v = logits != nullptr ? fixed_dim(*logits, 2) : std::nullopt) {
    // A width of 0 gets its own message instead of check_ids reporting the start token outside a
    // vocabulary of 0.
    if (*v == 0) {
      return Err{fmt::format("{}: logits declare a vocabulary of 0", TRANSLATION_DECODER_FILE)};
    }
    return check_ids(parts, *start, *v);
  }
  // Without a declared vocabulary only the sign of the start token can be told.
  if (*start < 0) {
    return Err{
        fmt::format("{}: decoder_start_token_id {} is negative", TRANSLATION_CONFIG_FILE, *start)};
  }
  return success();
}

}  // namespace velamor
