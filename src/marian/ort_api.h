// The ONNX Runtime C API as the Marian engine uses it: the API table, status handling, owning
// handles and the process-wide environment. Internal to src/marian (and its tests); nothing
// outside the engine sees an ONNX Runtime type.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace velamor::ort {

// The runtime's function table for the API version of our headers.
const OrtApi& api();

// Ok for a null status; otherwise the status's message as the error (the status is released).
Result<> check(OrtStatus* status);

struct Release {
  void operator()(OrtEnv* p) const { api().ReleaseEnv(p); }
  void operator()(OrtSessionOptions* p) const { api().ReleaseSessionOptions(p); }
  void operator()(OrtSession* p) const { api().ReleaseSession(p); }
  void operator()(OrtValue* p) const { api().ReleaseValue(p); }
  void operator()(OrtMemoryInfo* p) const { api().ReleaseMemoryInfo(p); }
  void operator()(OrtTensorTypeAndShapeInfo* p) const { api().ReleaseTensorTypeAndShapeInfo(p); }
  void operator()(OrtTypeInfo* p) const { api().ReleaseTypeInfo(p); }
};

using SessionOptionsPtr = std::unique_ptr<OrtSessionOptions, Release>;
using ValuePtr = std::unique_ptr<OrtValue, Release>;

// The process-wide environment "default", created on first use (with ORT_DISABLE_TELEMETRY=1
// put into the process environment unless the user set the variable) with the runtime's
// telemetry events disabled, and never released.
// Thread-safe; a failed creation is retried by the next call.
Result<OrtEnv*> environment();

// Whether environment() has created the environment yet.
bool environment_created();

// How many times the environment has been created in this process (0 or 1).
int environment_creations();

// Session options with every setting of our sessions applied, in order: maximum-efficiency
// device policy, layout optimisation level, intra-op threads from VELA_ORT_THREADS, one
// inter-op thread, the two spinning entries, memory pattern off, CPU arena off.
Result<SessionOptionsPtr> make_session_options();

// CPU memory for tensors whose buffers we own.
const OrtMemoryInfo* cpu_memory();

// A tensor over a buffer that the caller keeps alive (and unchanged) as long as the value.
Result<ValuePtr> tensor_over(void* data, size_t bytes, const std::vector<int64_t>& shape,
                             ONNXTensorElementDataType type);

// Shape, element type and element count of a tensor value.
struct TensorInfo {
  std::vector<int64_t> shape;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  size_t count = 0;
};
Result<TensorInfo> tensor_info(const OrtValue* value);

}  // namespace velamor::ort
