// Process-wide user choices. Each is guarded by its own mutex, held only for one copy or one
// replacement; every function here is safe from any thread. Nothing is persisted.
#pragma once

#include <optional>
#include <string>

namespace velamor {

// Id of the selected speech model; "base" when nothing (or an empty text) is stored.
std::string current_asr_model();
void set_current_asr_model(std::string model_id);
// Stores the id only while nothing is stored yet. Returns whether it stored it.
bool set_current_asr_model_if_empty(std::string model_id);

// Recognition language as the interface sent it; nullopt means automatic detection.
// An empty text stays an empty text.
std::optional<std::string> current_asr_language();
void set_asr_language(std::optional<std::string> language);

// Audio source: "auto" when nothing (or an empty text) is stored; any other text unchanged.
std::string current_audio_source();
void set_audio_source(std::string source);

// Flips the pause state and returns the new value.
bool toggle_paused();
// The pause state: while it is set the recognition worker drops what it hears.
bool is_paused();

}  // namespace velamor
