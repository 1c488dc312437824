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

// The names of a session's inputs or outputs, read with the runtime's default allocator.
Result<std::vector<std::string>> list_names(OrtSession* session, bool inputs) {
  const OrtApi& a = ort::api();
  OrtAllocator* allocator = nullptr;
  if (auto r = ort::check(a.GetAllocatorWithDefaultOptions(&allocator)); !r) return Err{r.error()};
  size_t count = 0;
  if (auto r = ort::check(inputs ? a.SessionGetInputCount(session, &count)
                                 : a.SessionGetOutputCount(session, &count));
      !r) {
    return Err{r.error()};
  }
  std::vector<std::string> names;
  names.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto r = ort::check(inputs ? a.SessionGetInputName(session, i, allocator, &name)
                                   : a.SessionGetOutputName(session, i, allocator, &name));
        !r) {
      return Err{r.error()};
    }
    names.emplace_back(name);
    (void)ort::check(a.AllocatorFree(allocator, name));
  }
  return names;
}

}  // namespace

void OnnxSession::Release::operator()(OrtSession* session) const {
  ort::api().ReleaseSession(session);
}

int ort_intra_op_threads() {
  std::optional<std::string> value = env_text("VELA_ORT_THREADS");
  if (!value) return 2;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 2;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 2;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return 2;  // above u64
    v = v * 10 + d;
  }
  if (v == 0) return 1;
  if (v >= 4) return 4;
  return static_cast<int>(v);
}

std::string ort_intra_op_spinning() {
  std::optional<std::string> value = env_text("VELA_ORT_SPIN");
  return (value && *value == "0") ? "0" : "1";
}

Result<OnnxSession> create_onnx_session(const std::filesystem::path& path) {
  Result<OrtEnv*> env = ort::environment();
  if (!env) return Err{env.error()};
  Result<ort::SessionOptionsPtr> options = ort::make_session_options();
  if (!options) return Err{options.error()};

  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return Err{fmt::format("File at `{}` does not exist", path.string())};
  }
  Result<std::unique_ptr<OrtSession, OnnxSession::Release>> created =
      create_session_through_saved_graph(*env, path, options->get());
  if (!created) return Err{created.error()};
  std::unique_ptr<OrtSession, OnnxSession::Release> session = std::move(created).value();
  Result<std::vector<std::string>> inputs = list_names(session.get(), true);
  if (!inputs) return Err{inputs.error()};
  Result<std::vector<std::string>> outputs = list_names(session.get(), false);
  if (!outputs) return Err{outputs.error()};
  return OnnxSession(std::move(session), std::move(inputs).value(), std::move(outputs).value());
}

}  // namespace velamor
