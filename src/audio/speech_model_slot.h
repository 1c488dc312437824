// The one speech model of the process. A recognition worker holds the slot's lease from before
// it loads a model until it ends, so at most one load runs at a time and no worker loads while
// a worker of an older run still holds its model. A worker that ends leaves its model in the
// slot; the next worker takes it over when it wants the very same file, instead of loading it
// again, and frees it (handing the memory back to the system) when it wants another one.
//
// Thread-safety: every function is safe from any thread; a lease is used by one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/recogniser.h"
#include "store/file_identity.h"

namespace velamor {

class SpeechModelSlot {
 public:
  // Exclusive use of the slot until destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

    // The model left in the slot when it was loaded from the file `wanted` describes, else
    // nullptr; a model of another file is freed first.
    std::unique_ptr<Recogniser> take(const FileIdentity& wanted);
    // Leaves `model`, loaded from the file `source` describes, for the next lease.
    void keep(std::unique_ptr<Recogniser> model, const FileIdentity& source);

   private:
    friend class SpeechModelSlot;
    explicit Lease(SpeechModelSlot* slot) : slot_(slot) {}
    SpeechModelSlot* slot_;
  };

  // Waits until no other lease is held, asking `wanted` every `poll`; nullopt once it says
  // false (the caller's run is over).
  std::optional<Lease> acquire(const std::function<bool()>& wanted,
                               std::chrono::milliseconds poll = std::chrono::milliseconds(50));
  // Whether a model is left in the slot.
  bool holds_model() const;
  // Frees a model left in the slot (with no lease held, for tests and a clean exit).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool leased_ = false;
  std::unique_ptr<Recogniser> model_;
  FileIdentity source_;
};

// The process's slot; never destroyed, since a worker may still end while the process exits.
SpeechModelSlot& speech_model_slot();

// Frees a speech model now and hands the memory back to the system.
void free_speech_model(std::unique_ptr<Recogniser> model);

}  // namespace velamor
