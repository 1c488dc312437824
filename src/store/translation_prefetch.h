// Background download of the translation models for the common pairs.
#pragma once

namespace velamor {

// Runs on a thread of its own, started by the setup hook: ensures zh→en, en→zh, ja→en and
// ko→en one after the other and logs each pair's error with "[translate] prefetch". Blocks
// for all the downloads.
void prefetch_translation_models();

}  // namespace velamor
