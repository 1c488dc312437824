// Background download of the translation models for the common pairs.
#pragma once

namespace velamor {

// Runs on a thread of its own, started by the setup hook.
void prefetch_translation_models();

}  // namespace velamor
