// Background download of the translation models for the common pairs.
#pragma once

#include "store/translation_downloads.h"

namespace velamor {

// Runs on a thread of its own, started by the setup hook: ensures zh→en, en→zh, ja→en and
// ko→en one after the other (each download with `check`, see ensure_translation_model) and
// logs each pair's error with "[translate] prefetch". Blocks for all the downloads. Safe from
// any thread; a second run at the same time finds the downloads of the first one refused as
// already running.
void prefetch_translation_models(const InstalledCheck& check = {});

}  // namespace velamor
