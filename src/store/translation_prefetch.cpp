/*
 * Ensures the translation models for four fixed language pairs one after another, logging each
 * failed pair and going on to the next.
 */
#include "store/translation_prefetch.h"

#include <fmt/format.h>

#include <utility>

#include "core/log.h"
#include "store/translation_downloads.h"

namespace velamor {

void prefetch_translation_models(const InstalledCheck& check) {
  static constexpr std::pair<const char*, const char*> PAIRS[] = {
      {"zh", "en"}, {"en", "zh"}, {"ja", "en"}, {"ko", "en"}};
  for (const auto& [src, tgt] : PAIRS) {
    auto result = ensure_translation_model(src, tgt, check);
    // A failure is only logged, so one pair's error never stops the later pairs or reaches the
    // caller.
    if (!result) log_line(fmt::format("[translate] prefetch {}-{}: {}", src, tgt, result.error()));
  }
}

}  // namespace velamor
