/*
 * Holds four process-wide settings, each in a Guarded cell returned by a function-local static.
 * Plain reads and writes go through the cell's copy and replace. The two operations that read and
 * then write lock the cell's mutex themselves, so each of them is one critical section.
 */
#include "core/settings.h"

#include <mutex>

#include "core/guarded.h"

namespace velamor {
namespace {

// Function-local statics: created on first use, whatever the order of static initialisation.
Guarded<std::string>& CURRENT_MODEL() {
  static Guarded<std::string> cell;
  return cell;
}
Guarded<std::optional<std::string>>& ASR_LANGUAGE() {
  static Guarded<std::optional<std::string>> cell;
  return cell;
}
Guarded<std::string>& AUDIO_SOURCE() {
  static Guarded<std::string> cell;
  return cell;
}
Guarded<bool>& PAUSED() {
  static Guarded<bool> cell;
  return cell;
}

}  // namespace

std::string current_asr_model() {
  std::string model = CURRENT_MODEL().copy();
  return model.empty() ? std::string("base") : model;
}

void set_current_asr_model(std::string model_id) { CURRENT_MODEL().replace(std::move(model_id)); }

bool set_current_asr_model_if_empty(std::string model_id) {
  auto& cell = CURRENT_MODEL();
  std::lock_guard lock(cell.mutex);
  // The check and the store happen under one lock. Of two racing callers, only one sees the empty
  // value and stores; the other returns false.
  if (!cell.value.empty()) return false;
  cell.value = std::move(model_id);
  return true;
}

std::optional<std::string> current_asr_language() { return ASR_LANGUAGE().copy(); }

void set_asr_language(std::optional<std::string> language) {
  ASR_LANGUAGE().replace(std::move(language));
}

std::string current_audio_source() {
  std::string source = AUDIO_SOURCE().copy();
  return source.empty() ? std::string("auto") : source;
}

void set_audio_source(std::string source) { AUDIO_SOURCE().replace(std::move(source)); }

bool toggle_paused() {
  auto& cell = PAUSED();
  std::lock_guard lock(cell.mutex);
  // The value is flipped under the lock, so two concurrent toggles give two flips, and each caller
  // gets the value its own flip produced.
  cell.value = !cell.value;
  return cell.value;
}

bool is_paused() { return PAUSED().copy(); }

}  // namespace velamor
