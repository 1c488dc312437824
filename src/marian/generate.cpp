/*
 * Runs greedy translation on a TranslationModel. The text becomes ids through the tokenizer.
 * generate_with then runs the encoder once under the encoder mutex. Under the decoder mutex it
 * feeds the merged decoder one token per step, and select_next_token picks each next token from
 * the last position's scores. Each step's present outputs become the next step's past inputs by
 * renaming. Input tensors borrow buffers kept alive in OwnedTensor, and run outputs are found by
 * the session's output names. The two public entry points share the loop and differ only in the
 * finish step that turns generated ids into their result.
 */
#include "marian/generate.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "marian/loaded_model.h"
#include "marian/ort_api.h"
#include "text/unicode_text.h"

namespace velamor {
namespace {

using Clock = std::chrono::steady_clock;

// A tensor together with the buffer it reads from.
template <class T>
struct OwnedTensor {
  // Declared before value, so it is destroyed after it and the tensor never outlives the buffer it
  // reads.
  std::vector<T> data;
  ort::ValuePtr value;
};

template <class T>
Result<OwnedTensor<T>> owned_tensor(std::vector<T> data, const std::vector<int64_t>& shape,
                                    ONNXTensorElementDataType type) {
  OwnedTensor<T> t{std::move(data), nullptr};
  // The vector's heap buffer stays where it is when the struct is moved.
  Result<ort::ValuePtr> value =
      ort::tensor_over(t.data.data(), t.data.size() * sizeof(T), shape, type);
  if (!value) return Err{value.error()};
  t.value = std::move(value).value();
  return t;
}

struct NamedValue {
  std::string name;
  ort::ValuePtr value;
};

// Example: ("present", 2, "encoder", "value") gives "present.2.encoder.value".
std::string cache_name(const char* prefix, uint64_t layer, const char* part, const char* kind) {
  return fmt::format("{}.{}.{}.{}", prefix, layer, part, kind);
}

// For every layer, key then value: "past_key_values.{j}.{part}.{kind}", each an empty float
// tensor of shape [1, num_heads, 0, head_dim].
Result<std::vector<NamedValue>> empty_past_key_values(const TranslationModel& model,
                                                      const char* part) {
  std::vector<NamedValue> entries;
  const std::vector<int64_t> shape = {1, static_cast<int64_t>(model.num_heads), 0,
                                      static_cast<int64_t>(model.head_dim)};
  for (uint64_t j = 0; j < model.decoder_layers; ++j) {
    for (const char* kind : {"key", "value"}) {
      // The third dimension is 0, so the tensor has no elements and needs no buffer.
      Result<ort::ValuePtr> empty =
          ort::tensor_over(nullptr, 0, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
      if (!empty) return Err{empty.error()};
      entries.push_back({cache_name("past_key_values", j, part, kind), std::move(empty).value()});
    }
  }
  return entries;
}

// Every cache input the loop will feed must exist: the first run would be refused otherwise, and
// a broken config.json (a negative layer count reads as 2^64 - 1) must not make us build caches
// for layers the decoder does not have.
Result<> check_cache_inputs(const TranslationModel& model) {
  const std::vector<std::string>& inputs = model.decoder.session.input_names();
  const std::unordered_set<std::string> known(inputs.begin(), inputs.end());
  // Names are checked against the decoder's inputs, decoder part before encoder part; the first
  // missing name ends the check.
  for (uint64_t j = 0; j < model.decoder_layers; ++j) {
    for (const char* part : {"decoder", "encoder"}) {
      for (const char* kind : {"key", "value"}) {
        std::string name = cache_name("past_key_values", j, part, kind);
        if (!known.count(name)) return Err{fmt::format("Invalid input name: {}", name)};
      }
    }
  }
  return success();
}

// The values of one run, by the session's output names.
struct RunOutputs {
  // Points at the session's own name list, which must outlive this struct; values[i] is the output
  // named (*names)[i].
  const std::vector<std::string>* names;
  std::vector<ort::ValuePtr> values;

  std::optional<size_t> index_of(std::string_view name) const {
    for (size_t i = 0; i < names->size(); ++i) {
      // A name whose value the run left null counts as absent.
      if ((*names)[i] == name && values[i]) return i;
    }
    return std::nullopt;
  }
};

std::optional<size_t> find_logits_output(const RunOutputs& outputs) {
  return outputs.index_of("logits");
}

// Runs the session with the named inputs and asks for all of its outputs.
Result<RunOutputs> run_session(const OnnxSession& session, const std::vector<const char*>& names,
                               const std::vector<const OrtValue*>& values,
                               std::chrono::nanoseconds* time_in_run) {
  const std::vector<std::string>& output_names = session.output_names();
  std::vector<const char*> output_cnames;
  output_cnames.reserve(output_names.size());
  for (const std::string& n : output_names) output_cnames.push_back(n.c_str());
  // Null slots let the runtime allocate each output.
  std::vector<OrtValue*> raw(output_names.size(), nullptr);

  const Clock::time_point start = Clock::now();
  OrtStatus* status =
      ort::api().Run(session.handle(), nullptr, names.data(), values.data(), names.size(),
                     output_cnames.data(), output_cnames.size(), raw.data());
  // The time is added whether or not the run succeeded.
  if (time_in_run != nullptr) *time_in_run += Clock::now() - start;

  RunOutputs outputs{&output_names, {}};
  outputs.values.reserve(raw.size());
  // Outputs are wrapped before the status is checked, so they are in ValuePtr even on the error
  // return.
  for (OrtValue* v : raw) outputs.values.emplace_back(v);
  if (auto r = ort::check(status); !r) return Err{r.error()};
  return outputs;
}

// The scores of the last position of `logits`, or the error that ends the call.
Result<std::vector<float>> last_position_scores(OrtValue* logits) {
  Result<ort::TensorInfo> info = ort::tensor_info(logits);
  if (!info) return Err{info.error()};
  if (info->type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return Err{fmt::format("logits: expected a tensor of 32-bit floats, got element type {}",
                           static_cast<int>(info->type))};
  }
  void* data = nullptr;
  if (auto r = ort::check(ort::api().GetTensorMutableData(logits, &data)); !r) {
    return Err{r.error()};
  }
  // The last dimension is the vocabulary, and the last position's scores are the final vocab
  // floats. For shape [1, 3, 58101] the count is 174303, and the copy starts at offset 116202.
  const uint64_t vocab = info->shape.empty() ? 0 : static_cast<uint64_t>(info->shape.back());
  // vocab can exceed count when another dimension is 0.
  if (vocab == 0 || vocab > info->count) return Err{"bad logits shape"};
  const float* values = static_cast<const float*>(data);
  return std::vector<float>(values + (info->count - vocab), values + info->count);
}

// Steps 3 to 8 of a decoding: the encoder run, then the decoder loop. `finish` turns the
// generated ids into the result while the decoder mutex is still held.
template <class R, class Finish>
Result<R> generate_with(const TranslationModel& model, const std::vector<int64_t>& ids,
                        GenerateStats* stats, Finish finish) {
  const uint64_t n = ids.size();
  // Past its positions the encoder fails with a message of the runtime about one of its nodes.
  if (n > model.max_positions) {
    return Err{
        fmt::format("the text has {} ids, the model takes at most {}", n, model.max_positions)};
  }
  // For n = 10 the loop below may run the decoder at most 36 times.
  const uint64_t runs_allowed = max_decoder_runs(n);
  const std::vector<int64_t> row_shape = {1, static_cast<int64_t>(n)};

  ort::ValuePtr hidden;
  {
    // Scoped so the encoder mutex is released before the decoder mutex is taken. This is why a
    // call never holds both.
    auto guard = model.encoder.mutex.lock();
    if (guard.poisoned()) return Err{"encoder lock poisoned"};
    // The ids are copied into the tensor's own buffer.
    auto input_ids = owned_tensor<int64_t>(ids, row_shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    if (!input_ids) return Err{input_ids.error()};
    auto mask = owned_tensor<int64_t>(std::vector<int64_t>(n, 1), row_shape,
                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    if (!mask) return Err{mask.error()};
    Result<RunOutputs> out = run_session(model.encoder.session, {"input_ids", "attention_mask"},
                                         {input_ids->value.get(), mask->value.get()},
                                         stats != nullptr ? &stats->encoder_run : nullptr);
    if (!out) return Err{out.error()};
    std::optional<size_t> index = out->index_of("last_hidden_state");
    if (!index) return Err{"encoder output missing"};
    // Moved out of the run's outputs so the encoder state survives the end of this block.
    hidden = std::move(out.value().values[*index]);
  }

  // Held through the whole loop and through finish. Another call can run the encoder meanwhile but
  // waits here.
  auto guard = model.decoder.mutex.lock();
  if (guard.poisoned()) return Err{"decoder lock poisoned"};
  // Checked before any cache is built, so a layer count the decoder does not match fails here
  // instead of allocating tensors.
  if (auto r = check_cache_inputs(model); !r) return Err{r.error()};

  Result<std::vector<NamedValue>> decoder_caches = empty_past_key_values(model, "decoder");
  if (!decoder_caches) return Err{decoder_caches.error()};
  Result<std::vector<NamedValue>> encoder_caches = empty_past_key_values(model, "encoder");
  if (!encoder_caches) return Err{encoder_caches.error()};

  std::vector<int64_t> generated;
  // The first step's input token; each later step feeds the token chosen by the step before.
  int64_t token = static_cast<int64_t>(model.decoder_start_token_id);
  std::vector<const char*> names;
  std::vector<const OrtValue*> values;

  for (uint64_t step = 0;; ++step) {
    // Every input tensor is rebuilt each step and lives until the end of the body, after
    // run_session has returned.
    auto mask = owned_tensor<int64_t>(std::vector<int64_t>(n, 1), row_shape,
                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    if (!mask) return Err{mask.error()};
    auto previous = owned_tensor<int64_t>({token}, {1, 1}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    if (!previous) return Err{previous.error()};
    // Step 0 passes false and later steps pass true for the merged decoder's branch flag.
    auto use_cache = owned_tensor<uint8_t>({static_cast<uint8_t>(step > 0 ? 1 : 0)}, {1},
                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL);
    if (!use_cache) return Err{use_cache.error()};

    names = {"encoder_attention_mask", "input_ids", "encoder_hidden_states", "use_cache_branch"};
    values = {mask->value.get(), previous->value.get(), hidden.get(), use_cache->value.get()};
    // Decoder caches go first, then encoder caches. The names borrow the strings inside the cache
    // entries, which are replaced only after the run.
    for (const auto* caches : {&decoder_caches.value(), &encoder_caches.value()}) {
      for (const NamedValue& cache : *caches) {
        names.push_back(cache.name.c_str());
        values.push_back(cache.value.get());
      }
    }
    Result<RunOutputs> out = run_session(model.decoder.session, names, values,
                                         stats != nullptr ? &stats->decoder_run : nullptr);
    // Counted even when the run fails.
    if (stats != nullptr) ++stats->decoder_runs;
    if (!out) return Err{out.error()};

    std::optional<size_t> logits = find_logits_output(*out);
    if (!logits) return Err{"decoder logits missing"};
    Result<std::vector<float>> scores = last_position_scores(out->values[*logits].get());
    if (!scores) return Err{scores.error()};

    const uint64_t best = select_next_token(scores.value(), model.pad_token_id, generated);
    // The end token stops the loop and is not added to generated.
    if (best == model.eos_token_id) break;
    generated.push_back(static_cast<int64_t>(best));
    token = static_cast<int64_t>(best);

    // This step's present outputs become the next step's past inputs, without copying.
    auto take_presents = [&](const char* part, std::vector<NamedValue>& caches) -> Result<> {
      // Every layer must have both present outputs. Their values are moved out of this step's
      // outputs, leaving those slots null.
      std::vector<NamedValue> next;
      next.reserve(caches.size());
      for (uint64_t j = 0; j < model.decoder_layers; ++j) {
        for (const char* kind : {"key", "value"}) {
          std::string present = cache_name("present", j, part, kind);
          std::optional<size_t> index = out->index_of(present);
          if (!index) return Err{fmt::format("missing {}", present)};
          next.push_back({cache_name("past_key_values", j, part, kind),
                          std::move(out.value().values[*index])});
        }
      }
      // Replacing the list drops the caches this step's run was fed.
      caches = std::move(next);
      return success();
    };
    if (auto r = take_presents("decoder", decoder_caches.value()); !r) return Err{r.error()};
    // The with-past branch returns empty encoder presents: the first step's are kept.
    if (step == 0) {
      if (auto r = take_presents("encoder", encoder_caches.value()); !r) return Err{r.error()};
    }
    // The step bound: the loop stops after runs_allowed runs, so generated holds at most
    // runs_allowed ids.
    if (step + 1 >= runs_allowed) break;
  }
  // finish runs while the decoder guard is still alive; returning from here releases it.
  return finish(generated);
}

}  // namespace

uint64_t marian_max_input_ids(const TranslationModel& model) { return model.max_positions; }

Result<size_t> marian_input_ids(const TranslationModel& model, const std::string& text) {
  // The same encoding marian_generate uses, so this count is what generate_with compares with
  // max_positions.
  Result<std::vector<uint32_t>> encoded = model.tokenizer.encode(text, true);
  if (!encoded) return Err{encoded.error()};
  return encoded->size();
}

// Whether the text comes from a tokenizer pattern limit is decided entirely by
// is_pattern_limit_error.
bool is_model_file_error(const std::string& error) { return is_pattern_limit_error(error); }

Result<std::vector<int64_t>> marian_generate_ids(const TranslationModel& model,
                                                 const std::vector<int64_t>& ids,
                                                 GenerateStats* stats) {
  // No ids: nothing is locked or run, and stats are left unchanged.
  if (ids.empty()) return std::vector<int64_t>{};
  const Clock::time_point start = Clock::now();
  Result<std::vector<int64_t>> out = generate_with<std::vector<int64_t>>(
      model, ids, stats, [](std::vector<int64_t>& generated) -> Result<std::vector<int64_t>> {
        return std::move(generated);
      });
  // Added even when generation failed.
  if (stats != nullptr) stats->total += Clock::now() - start;
  return out;
}

Result<std::string> marian_generate(const TranslationModel& model, const std::string& text,
                                    GenerateStats* stats) {
  const Clock::time_point start = Clock::now();
  Result<std::vector<uint32_t>> encoded = model.tokenizer.encode(text, true);
  if (!encoded) return Err{encoded.error()};
  // Widened without sign extension: ids are vocabulary indices.
  std::vector<int64_t> ids(encoded->begin(), encoded->end());
  // An empty encoding returns before any lock is taken, and stats->total is not updated.
  if (ids.empty()) return std::string();

  Result<std::string> out = generate_with<std::string>(
      model, ids, stats, [&model](std::vector<int64_t>& generated) -> Result<std::string> {
        // Each generated id is an index chosen from the logits' last dimension, narrowed to its
        // low 32 bits for the tokenizer.
        const std::vector<uint32_t> pieces = token_ids_to_u32(generated);
        Result<std::string> decoded = model.tokenizer.decode(pieces, true);
        if (!decoded) return Err{decoded.error()};
        return std::string(trim_white_space(*decoded));
      });
  if (stats != nullptr) stats->total += Clock::now() - start;
  return out;
}

}  // namespace velamor
