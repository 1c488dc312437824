// Inference sessions of ONNX Runtime, created with the settings every Marian session uses.
// Internal to src/marian (and its tests).
//
// The process keeps one runtime environment, created by the first session; sessions are
// created inside model loads, which the model cache serialises, but creation is safe from any
// thread. An OnnxSession may be run from one thread at a time (callers hold their own mutex);
// its name lists are read-only and safe to read from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

struct OrtSession;  // the runtime's opaque session type

namespace velamor {

// What a model declares for one of its inputs or outputs.
struct TensorSpec {
  std::string name;
  int element_type = 0;       // the runtime's ONNXTensorElementDataType; 0 for no tensor
  std::vector<int64_t> dims;  // -1 for a named or unknown dimension; empty when undeclared
};

class OnnxSession {
 public:
  struct Release {
    void operator()(OrtSession* session) const;
  };

  OnnxSession(std::unique_ptr<OrtSession, Release> session, std::vector<TensorSpec> inputs,
              std::vector<TensorSpec> outputs);

  OrtSession* handle() const { return session_.get(); }
  // The model's input and output names, in the model's order.
  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }
  // What the model declares for them, in the same order.
  const std::vector<TensorSpec>& inputs() const { return inputs_; }
  const std::vector<TensorSpec>& outputs() const { return outputs_; }

 private:
  std::unique_ptr<OrtSession, Release> session_;
  std::vector<TensorSpec> inputs_;
  std::vector<TensorSpec> outputs_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
};

// Creates the process environment on first use, then a session of the model file at `path`,
// through the optimised graph saved beside it (marian/saved_graph.h). Errors: the runtime's
// status message, or "File at `{}` does not exist" with the path as given.
Result<OnnxSession> create_onnx_session(const std::filesystem::path& path);

// Intra-op threads from VELA_ORT_THREADS (read at every call): an unsigned decimal with an
// optional leading "+"; 0 gives 1, 1 to 3 themselves, 4 or more give 4; unset or anything
// else gives 2.
int ort_intra_op_threads();

// "0" when VELA_ORT_SPIN is exactly "0", otherwise "1" (read at every call).
std::string ort_intra_op_spinning();

}  // namespace velamor
