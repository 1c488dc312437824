#include "marian/ort_api.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/log.h"
#include "marian/onnx_session.h"

namespace velamor::ort {
namespace {

// Nothing reads the runtime's own messages; errors still reach standard error for diagnosis.
// Never throws: this is called from inside the runtime.
void ORT_API_CALL log_to_stderr(void* /*param*/, OrtLoggingLevel severity, const char* category,
                                const char* /*logid*/, const char* /*code_location*/,
                                const char* message) noexcept {
  if (severity < ORT_LOGGING_LEVEL_ERROR) return;
  try {
    print_line(stderr, std::string("[onnxruntime] ") + (category ? category : "") + ": " +
                           (message ? message : ""));
  } catch (...) {
  }
}

std::mutex& environment_mutex() {
  static std::mutex mutex;
  return mutex;
}
OrtEnv* g_environment = nullptr;  // guarded by environment_mutex(); never released
int g_environment_creations = 0;

}  // namespace

const OrtApi& api() {
  static const OrtApi* table = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return *table;
}

Result<> check(OrtStatus* status) {
  if (status == nullptr) return success();
  std::string message = api().GetErrorMessage(status);
  api().ReleaseStatus(status);
  return Err{std::move(message)};
}

Result<OrtEnv*> environment() {
  std::lock_guard lock(environment_mutex());
  if (g_environment != nullptr) return g_environment;
  // Nothing but model downloads may leave the machine. Some Linux builds of the runtime start
  // their telemetry store and uploader unless this is set before the environment exists; where
  // a user has set it otherwise, the events of our sessions are still switched off below.
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
  OrtEnv* env = nullptr;
  // Only errors reach the log; building the verbose messages that would be dropped anyway
  // costs about a third of the decoding speed.
  if (auto r = check(api().CreateEnvWithCustomLogger(&log_to_stderr, nullptr,
                                                     ORT_LOGGING_LEVEL_ERROR, "default", &env));
      !r) {
    return Err{r.error()};
  }
  if (auto r = check(api().DisableTelemetryEvents(env)); !r) {
    api().ReleaseEnv(env);
    return Err{r.error()};
  }
  g_environment = env;
  ++g_environment_creations;
  return g_environment;
}

bool environment_created() {
  std::lock_guard lock(environment_mutex());
  return g_environment != nullptr;
}

int environment_creations() {
  std::lock_guard lock(environment_mutex());
  return g_environment_creations;
}

Result<SessionOptionsPtr> make_session_options() {
  const OrtApi& a = api();
  OrtSessionOptions* raw = nullptr;
  if (auto r = check(a.CreateSessionOptions(&raw)); !r) return Err{r.error()};
  SessionOptionsPtr options(raw);
  OrtSessionOptions* o = options.get();
  const std::string spin = ort_intra_op_spinning();
  // In this order; the first failure ends the creation with the runtime's message.
  Result<> r = check(
      a.SessionOptionsSetEpSelectionPolicy(o, OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY));
  if (r) r = check(a.SetSessionGraphOptimizationLevel(o, ORT_ENABLE_LAYOUT));
  if (r) r = check(a.SetIntraOpNumThreads(o, ort_intra_op_threads()));
  if (r) r = check(a.SetInterOpNumThreads(o, 1));
  if (r) r = check(a.AddSessionConfigEntry(o, "session.intra_op.allow_spinning", spin.c_str()));
  if (r) r = check(a.AddSessionConfigEntry(o, "session.inter_op.allow_spinning", "0"));
  if (r) r = check(a.DisableMemPattern(o));
  if (r) r = check(a.DisableCpuMemArena(o));
  if (!r) return Err{r.error()};
  return options;
}

const OrtMemoryInfo* cpu_memory() {
  static OrtMemoryInfo* info = [] {
    OrtMemoryInfo* created = nullptr;
    // Cannot fail for the CPU allocator; a failure would leave nullptr, which tensor creation
    // then reports with the runtime's message.
    (void)check(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &created));
    return created;
  }();
  return info;
}

Result<ValuePtr> tensor_over(void* data, size_t bytes, const std::vector<int64_t>& shape,
                             ONNXTensorElementDataType type) {
  OrtValue* value = nullptr;
  if (auto r = check(api().CreateTensorWithDataAsOrtValue(cpu_memory(), data, bytes, shape.data(),
                                                          shape.size(), type, &value));
      !r) {
    return Err{r.error()};
  }
  return ValuePtr(value);
}

Result<TensorInfo> tensor_info(const OrtValue* value) {
  const OrtApi& a = api();
  OrtTensorTypeAndShapeInfo* raw = nullptr;
  if (auto r = check(a.GetTensorTypeAndShape(value, &raw)); !r) return Err{r.error()};
  std::unique_ptr<OrtTensorTypeAndShapeInfo, Release> info(raw);
  TensorInfo out;
  size_t dims = 0;
  if (auto r = check(a.GetDimensionsCount(info.get(), &dims)); !r) return Err{r.error()};
  out.shape.resize(dims);
  if (auto r = check(a.GetDimensions(info.get(), out.shape.data(), dims)); !r) {
    return Err{r.error()};
  }
  if (auto r = check(a.GetTensorElementType(info.get(), &out.type)); !r) return Err{r.error()};
  if (auto r = check(a.GetTensorShapeElementCount(info.get(), &out.count)); !r) {
    return Err{r.error()};
  }
  return out;
}

}  // namespace velamor::ort
