// Automatic language locking: in automatic mode, two finals in a row in the same language lock
// recognition onto it until no final has confirmed it for 8 s. Owned by the recognition worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace velamor {

using MonotonicTime = std::chrono::steady_clock::time_point;

inline constexpr uint64_t LOCK_AGREEING_FINALS = 2;
inline constexpr std::chrono::seconds LOCK_VALIDITY{8};

struct LanguageLock {
  std::optional<std::string> candidate;  // language of the latest automatic finals
  uint64_t agreeing_count = 0;           // finals in a row that gave the candidate
  // The locked language and the moment it was last confirmed.
  std::optional<std::pair<std::string, MonotonicTime>> locked;
};

// Empties the lock.
void reset_language_lock(LanguageLock& lock);

// The language to recognise in, given the setting ("auto" or a code): a fixed setting empties
// the lock and is returned as it is; in automatic mode a lock confirmed less than 8 s before
// `now` (or "after" it, on a clock that went back) gives its language, an older one is emptied
// and gives "auto"; without a lock "auto" (candidate and count stay).
std::string effective_asr_language(LanguageLock& lock, const std::string& setting,
                                   MonotonicTime now);

// Counts a final with text: only in automatic mode and for a real language (not empty, not
// "auto"). The candidate's second final in a row locks it (later ones renew the moment); any
// other language becomes the candidate with count 1 and no lock.
void update_language_lock(LanguageLock& lock, const std::string& setting,
                          const std::string& result_language, MonotonicTime now);

}  // namespace velamor
