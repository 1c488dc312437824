// ONNX Runtime's optimised graph of a model file, saved beside the model in the runtime's own
// format. A session made from it maps the file and uses the weights in place, where one made
// from the model parses the file, copies every weight several times and optimises the graph
// again: about a third of the time for the Marian models (the weights are prepacked either way).
// Saving costs about one more session creation, once per model file.
//
// The graph's file is named after the model file, its size and its modification time
// ("decoder_model_merged_int8.onnx.93411287-1734362100123456789.ort"), so a model that changes
// (a new download) gets a new graph; the graphs of earlier versions are removed then. It is
// written to a ".part-{pid}" file and renamed into place, so a half-written graph never has the
// final name. A graph that fails to load is logged, removed and saved again; one that cannot be
// saved is logged (naming the disk when it is full or read-only, or the folder takes no writes)
// and the session is made as without it.
//
// Internal to src/marian (and its tests). Safe from any thread; sessions of one model are
// created one at a time (the model cache serialises loads), different processes may race and
// each ends with a valid graph.
#pragma once

#include <onnxruntime_c_api.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "core/result.h"
#include "marian/onnx_session.h"

namespace velamor {

// Where the graph of the model file at `model` is kept, or none when the file cannot be
// examined.
std::optional<std::filesystem::path> saved_graph_path(const std::filesystem::path& model);

// A session of the model file at `model` with `options` (left unchanged): from its saved graph
// when that loads, otherwise from the model, saving the graph on the way (and, should saving
// fail, from the model as without a saved graph). Errors: the runtime's message for a model
// that does not load; problems with the saved graph are only logged.
Result<std::unique_ptr<OrtSession, OnnxSession::Release>> create_session_through_saved_graph(
    OrtEnv* env, const std::filesystem::path& model, const OrtSessionOptions* options);

}  // namespace velamor
