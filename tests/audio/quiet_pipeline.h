// Pipeline workers that touch no audio device, for tests of what starts, stops or restarts the
// pipeline: the capture worker only counts its starts.
//
//   const auto* const QUIET_PIPELINE = ::testing::AddGlobalTestEnvironment(new QuietPipeline);
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "audio/pipeline.h"

namespace velamor::testing {

// Capture workers started since the binary began; read from any thread.
inline std::atomic<int> g_capture_starts{0};

// Installs the quiet workers before the first test.
class QuietPipeline : public ::testing::Environment {
 public:
  void SetUp() override {
    set_pipeline_workers(PipelineWorkers{
        .dispatcher = [](AppHandlePtr, Receiver<TranslationRequest>) {},
        .recogniser = [](AppHandlePtr, Receiver<AudioChunk>, Sender<TranslationRequest>,
                         uint64_t) {},
        .capture = [](AppHandlePtr, Sender<AudioChunk>, uint64_t) { ++g_capture_starts; },
    });
  }
};

}  // namespace velamor::testing
