/*
 * Holds the length limit and the per-step token choice of greedy decoding, which the generation
 * loop applies after each decoder run.
 */
#include "marian/decoding_rules.h"

#include <algorithm>
#include <limits>

namespace velamor {
namespace {

constexpr float REPETITION_PENALTY = 1.25f;
constexpr uint64_t MAX_NEW_TOKENS = 112;
constexpr uint64_t EXTRA_STEPS = 16;

}  // namespace

uint64_t max_decoder_runs(uint64_t n) {
  // n = 10 gives 20 + 16 = 36 runs; n = 56 and every larger n give 112 + 16 = 128.
  const uint64_t doubled = n > MAX_NEW_TOKENS ? MAX_NEW_TOKENS : 2 * n;
  return std::min(doubled, MAX_NEW_TOKENS) + EXTRA_STEPS;
}

uint64_t select_next_token(std::span<float> scores, uint64_t pad_token_id,
                           std::span<const int64_t> generated) {
  const uint64_t vocab = scores.size();
  if (pad_token_id < vocab) scores[pad_token_id] = -std::numeric_limits<float>::infinity();
  for (int64_t id : generated) {
    const auto t = static_cast<uint64_t>(id);
    if (t >= vocab) continue;
    float& s = scores[t];
    // The penalty is applied once per occurrence: a score of 2.5 whose id was chosen twice becomes
    // 2.5 / 1.25 / 1.25 = 1.6.
    s = s > 0 ? s / REPETITION_PENALTY : s * REPETITION_PENALTY;
  }
  uint64_t best = 0;
  for (uint64_t i = 0; i < vocab; ++i) {
    if (scores[i] > scores[best]) best = i;
  }
  return best;
}

std::vector<uint32_t> token_ids_to_u32(std::span<const int64_t> ids) {
  std::vector<uint32_t> out;
  out.reserve(ids.size());
  for (int64_t id : ids) out.push_back(static_cast<uint32_t>(static_cast<uint64_t>(id)));
  return out;
}

}  // namespace velamor
