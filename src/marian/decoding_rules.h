// The selection rules of greedy Marian decoding, apart from any session. Pure functions, safe
// from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velamor {

// At most this many decoder runs for n input ids: min(2n, 112) + 16.
uint64_t max_decoder_runs(uint64_t n);

// One selection step over the scores of the last position: masks pad_token_id (when below the
// vocabulary size), penalises every earlier choice once per occurrence (positive scores divided
// by 1.25, others multiplied), and returns the lowest index of the strict maximum. Changes
// `scores` in place.
uint64_t select_next_token(std::span<float> scores, uint64_t pad_token_id,
                           std::span<const int64_t> generated);

// The low 32 bits of each id.
std::vector<uint32_t> token_ids_to_u32(std::span<const int64_t> ids);

}  // namespace velamor
