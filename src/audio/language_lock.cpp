/*
 * Keeps the automatic-language lock. effective_asr_language reads it before a recognition and
 * update_language_lock feeds it each final's language, so a lock forms after two agreeing finals.
 */
#include "audio/language_lock.h"

namespace velamor {

void reset_language_lock(LanguageLock& lock) { lock = LanguageLock{}; }

std::string effective_asr_language(LanguageLock& lock, const std::string& setting,
                                   MonotonicTime now) {
  if (setting != "auto") {
    reset_language_lock(lock);
    return setting;
  }
  if (!lock.locked) return "auto";
  const auto& [language, confirmed] = *lock.locked;
  // With the lock confirmed at 10 s, a `now` of 17 s keeps it, while 18 s empties it and gives
  // "auto".
  if (now < confirmed || now - confirmed < LOCK_VALIDITY) return language;
  reset_language_lock(lock);
  return "auto";
}

void update_language_lock(LanguageLock& lock, const std::string& setting,
                          const std::string& result_language, MonotonicTime now) {
  if (setting != "auto" || result_language.empty() || result_language == "auto") return;
  if (lock.candidate && *lock.candidate == result_language) {
    ++lock.agreeing_count;
    if (lock.agreeing_count >= LOCK_AGREEING_FINALS) lock.locked.emplace(result_language, now);
    return;
  }
  lock.candidate = result_language;
  lock.agreeing_count = 1;
  lock.locked.reset();
}

}  // namespace velamor
