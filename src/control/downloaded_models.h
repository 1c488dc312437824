// What the speech-model downloads of this process installed, so that a file that the
// recognition worker then finds damaged is known as the model host's, and not fetched again by
// itself. Safe from any thread.
#pragma once

#include <filesystem>

#include "audio/speech_model_supply.h"

namespace velamor {

// A download put `file` in place.
void note_downloaded_speech_model(const std::filesystem::path& file);

// The worker found `file` damaged: true (and remembered) when it is the very file a download of
// this process installed.
bool note_damaged_speech_model(const DamagedModelFile& file);

}  // namespace velamor
