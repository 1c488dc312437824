/*
 * Creates ONNX Runtime sessions and records what each declares for its inputs and outputs.
 * create_onnx_session gets the shared environment and the session options, refuses a path that
 * does not exist, and creates the session through create_session_through_saved_graph. describe_all
 * then lists the inputs and the outputs in model order, and describe reads the name, element type
 * and shape of each. OnnxSession keeps the session handle with these specs and the names copied
 * from them. Two helpers read environment variables at every call, for the thread count and the
 * spinning setting.
 */
#include "marian/onnx_session.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <system_error>

#include "core/env.h"
#include "marian/ort_api.h"
#include "marian/saved_graph.h"

namespace velamor {
namespace {

// The declared type of a session's input or output `index`.
Result<TensorSpec> describe(OrtSession* session, size_t index, bool input,
                            OrtAllocator* allocator) {
  const OrtApi& a = ort::api();
  TensorSpec spec;
  char* name = nullptr;
  if (auto r = ort::check(input ? a.SessionGetInputName(session, index, allocator, &name)
                                : a.SessionGetOutputName(session, index, allocator, &name));
      !r) {
    return Err{r.error()};
  }
  // The name is copied into the std::string before the allocator's buffer is freed; a failure to
  // free is ignored, as the copy is already made.
  spec.name = name;
  (void)ort::check(a.AllocatorFree(allocator, name));

  OrtTypeInfo* raw = nullptr;
  if (auto r = ort::check(input ? a.SessionGetInputTypeInfo(session, index, &raw)
                                : a.SessionGetOutputTypeInfo(session, index, &raw));
      !r) {
    return Err{r.error()};
  }
  // Owning the type info means every later return releases it; `tensor` is borrowed from it and is
  // not freed separately.
  std::unique_ptr<OrtTypeInfo, ort::Release> type(raw);
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  if (auto r = ort::check(a.CastTypeInfoToTensorInfo(type.get(), &tensor)); !r) {
    return Err{r.error()};
  }
  // A non-tensor keeps element_type 0 and empty dims, which model_fit reports as "no tensor".
  if (tensor == nullptr) return spec;  // a sequence or map: no tensor
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto r = ort::check(a.GetTensorElementType(tensor, &element)); !r) return Err{r.error()};
  spec.element_type = static_cast<int>(element);
  size_t rank = 0;
  if (auto r = ort::check(a.GetDimensionsCount(tensor, &rank)); !r) return Err{r.error()};
  // A rank of 0 leaves dims empty, the same as a shape that is not declared.
  spec.dims.resize(rank);
  if (auto r = ort::check(a.GetDimensions(tensor, spec.dims.data(), rank)); !r) {
    return Err{r.error()};
  }
  return spec;
}

// The declared inputs or outputs of a session, in the model's order.
Result<std::vector<TensorSpec>> describe_all(OrtSession* session, bool inputs) {
  const OrtApi& a = ort::api();
  OrtAllocator* allocator = nullptr;
  // The default allocator is the one describe later uses to free each name.
  if (auto r = ort::check(a.GetAllocatorWithDefaultOptions(&allocator)); !r) return Err{r.error()};
  size_t count = 0;
  if (auto r = ort::check(inputs ? a.SessionGetInputCount(session, &count)
                                 : a.SessionGetOutputCount(session, &count));
      !r) {
    return Err{r.error()};
  }
  std::vector<TensorSpec> specs;
  specs.reserve(count);
  // The first index that cannot be described ends the listing with the runtime's message.
  for (size_t i = 0; i < count; ++i) {
    Result<TensorSpec> spec = describe(session, i, inputs, allocator);
    if (!spec) return Err{spec.error()};
    specs.push_back(std::move(spec).value());
  }
  return specs;
}

std::vector<std::string> names_of(const std::vector<TensorSpec>& specs) {
  std::vector<std::string> names;
  names.reserve(specs.size());
  for (const TensorSpec& spec : specs) names.push_back(spec.name);
  return names;
}

}  // namespace

// input_names_ and output_names_ are built from the members, not from the moved-from parameters;
// this relies on inputs_ and outputs_ being declared before them.
OnnxSession::OnnxSession(std::unique_ptr<OrtSession, Release> session,
                         std::vector<TensorSpec> inputs, std::vector<TensorSpec> outputs)
    : session_(std::move(session)),
      inputs_(std::move(inputs)),
      outputs_(std::move(outputs)),
      input_names_(names_of(inputs_)),
      output_names_(names_of(outputs_)) {}

void OnnxSession::Release::operator()(OrtSession* session) const {
  ort::api().ReleaseSession(session);
}

int ort_intra_op_threads() {
  std::optional<std::string> value = env_text("VELA_ORT_THREADS");
  if (!value) return 2;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 2;
  // Leading zeros count: "+03" gives 3, "12" gives 4, "0" gives 1, while "-1", " 3" and "" give 2.
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 2;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return 2;  // above u64
    v = v * 10 + d;
  }
  // The clamping happens after parsing, so a value that fits in 64 bits but not in int still gives
  // 4.
  if (v == 0) return 1;
  if (v >= 4) return 4;
  return static_cast<int>(v);
}

std::string ort_intra_op_spinning() {
  std::optional<std::string> value = env_text("VELA_ORT_SPIN");
  // Any other value, including "00" or an unset variable, gives "1".
  return (value && *value == "0") ? "0" : "1";
}

Result<OnnxSession> create_onnx_session(const std::filesystem::path& path) {
  // The environment and the options come before the existence test, so even a missing file creates
  // the process environment.
  Result<OrtEnv*> env = ort::environment();
  if (!env) return Err{env.error()};
  Result<ort::SessionOptionsPtr> options = ort::make_session_options();
  if (!options) return Err{options.error()};

  std::error_code ec;
  // When exists reports an error through `ec`, it returns false, so a path that cannot be examined
  // is also reported as not existing.
  if (!std::filesystem::exists(path, ec)) {
    return Err{fmt::format("File at `{}` does not exist", path.string())};
  }
  Result<std::unique_ptr<OrtSession, OnnxSession::Release>> created =
      create_session_through_saved_graph(*env, path, options->get());
  if (!created) return Err{created.error()};
  std::unique_ptr<OrtSession, OnnxSession::Release> session = std::move(created).value();
  // Inputs are described before outputs; a failure in either discards the new session.
  Result<std::vector<TensorSpec>> inputs = describe_all(session.get(), true);
  if (!inputs) return Err{inputs.error()};
  Result<std::vector<TensorSpec>> outputs = describe_all(session.get(), false);
  if (!outputs) return Err{outputs.error()};
  return OnnxSession(std::move(session), std::move(inputs).value(), std::move(outputs).value());
}

}  // namespace velamor
