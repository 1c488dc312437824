// The translation dispatcher: one blocking job per final sentence.
#pragma once

#include "audio/pipeline.h"

namespace velamor {

// Runs as a task of the runtime; returns once the request channel is closed and drained.
void run_translation_dispatcher(AppHandlePtr app, Receiver<TranslationRequest> requests);

}  // namespace velamor
