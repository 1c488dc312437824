// The translation dispatcher: hands every final sentence to a blocking job that translates it
// (or passes it through when source and target are the same language), writes the translation
// to the transcript file and reports "translation-result" or "translation-error".
#pragma once

#include <functional>
#include <string>

#include "audio/pipeline.h"
#include "core/result.h"
#include "runtime/job.h"

namespace velamor {

// The translation engine as the jobs use it; replaceable in tests.
struct TranslationBackend {
  std::function<bool(const std::string& src, const std::string& tgt)> is_same_language;
  std::function<Result<std::string>(const std::string& text, const std::string& src,
                                    const std::string& tgt)>
      translate;
  // Runs one job; the runtime's pool for blocking work by default.
  std::function<void(Job)> spawn;
};
TranslationBackend default_translation_backend();

// Runs as a task of the runtime: starts one job per request and returns once the channel is
// closed and every queued request has been handed on. Never waits for a job.
void run_translation_dispatcher(AppHandlePtr app, Receiver<TranslationRequest> requests);
void run_translation_dispatcher_with(AppHandlePtr app, Receiver<TranslationRequest> requests,
                                     TranslationBackend backend);

// One job: "[translate] id=…" and "[lat] …" lines, a transcript line unless the languages are
// the same, and "translation-result"; on an engine error "[translate] id=… FAILED: …", a line on
// standard error and "translation-error". Safe from any thread; jobs run concurrently.
void translate_segment_job(const TranslationRequest& request, const AppHandlePtr& app);
void translate_segment_job_with(const TranslationRequest& request, const AppHandlePtr& app,
                                const TranslationBackend& backend);

}  // namespace velamor
