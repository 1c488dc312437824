/*
 * Keeps the process's one speech model and the lease that guards it. Only one lease is out at a
 * time: the Lease destructor clears the flag and wakes waiters. take and keep swap models under
 * the mutex but free them after unlocking, so a slow free never holds the lock.
 */
#include "audio/speech_model_slot.h"

#include "core/memory_release.h"

namespace velamor {

void free_speech_model(std::unique_ptr<Recogniser> model) {
  // A null model skips the memory release.
  if (!model) return;
  model.reset();
  release_free_memory();
}

SpeechModelSlot::Lease::~Lease() {
  // A moved-from lease holds no slot and releases nothing.
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex_);
    slot_->leased_ = false;
  }
  // Waiters also wake on their poll timeout, so this notify only shortens their wait.
  slot_->released_.notify_all();
}

std::unique_ptr<Recogniser> SpeechModelSlot::Lease::take(const FileIdentity& wanted) {
  std::unique_ptr<Recogniser> model;
  bool same = false;
  {
    std::lock_guard lock(slot_->mutex_);
    // The slot is always emptied; a model of another file is freed after the lock is dropped.
    model = std::move(slot_->model_);
    same = slot_->source_ == wanted;
  }
  if (model && same) return model;
  free_speech_model(std::move(model));
  return nullptr;
}

void SpeechModelSlot::Lease::keep(std::unique_ptr<Recogniser> model, const FileIdentity& source) {
  std::unique_ptr<Recogniser> previous;
  {
    std::lock_guard lock(slot_->mutex_);
    // The model this replaces is freed after unlocking.
    previous = std::exchange(slot_->model_, std::move(model));
    slot_->source_ = source;
  }
  free_speech_model(std::move(previous));
}

std::optional<SpeechModelSlot::Lease> SpeechModelSlot::acquire(const std::function<bool()>& wanted,
                                                               std::chrono::milliseconds poll) {
  std::unique_lock lock(mutex_);
  while (leased_) {
    // wanted is asked with the mutex held, before each wait; with the default 50 ms poll, a
    // finished run gives up within about one poll.
    if (!wanted()) return std::nullopt;
    released_.wait_for(lock, poll);
  }
  // Checked again, so a run that ended during the wait is not granted the lease.
  if (!wanted()) return std::nullopt;
  leased_ = true;
  return Lease(this);
}

bool SpeechModelSlot::holds_model() const {
  std::lock_guard lock(mutex_);
  return model_ != nullptr;
}

void SpeechModelSlot::clear() {
  std::unique_ptr<Recogniser> model;
  {
    std::lock_guard lock(mutex_);
    model = std::move(model_);
  }
  free_speech_model(std::move(model));
}

SpeechModelSlot& speech_model_slot() {
  static auto* slot = new SpeechModelSlot();  // never destroyed, see the header
  return *slot;
}

}  // namespace velamor
