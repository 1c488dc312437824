/*
 * Checks the per-step rules of greedy decoding: how many decoder runs an input allows, how scores
 * of tokens already produced are scaled by 1.25 per occurrence, how ties, NaN and the pad id steer
 * the choice, and how ids narrow to 32 bits.
 */
#include "marian/decoding_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velamor {
namespace {

// The bound is min(2n, 112) + 16: 55 gives 110 + 16 = 126, 56 reaches the cap at 128, and
// UINT64_MAX must still give 128, so doubling may not wrap.
TEST(DecodingRules, StepBoundIsTwiceTheInputCappedAt112PlusSixteen) {
  EXPECT_EQ(max_decoder_runs(1), 18u);
  EXPECT_EQ(max_decoder_runs(10), 36u);
  EXPECT_EQ(max_decoder_runs(40), 96u);
  EXPECT_EQ(max_decoder_runs(55), 126u);
  EXPECT_EQ(max_decoder_runs(56), 128u);
  EXPECT_EQ(max_decoder_runs(57), 128u);
  EXPECT_EQ(max_decoder_runs(UINT64_MAX), 128u);
}

// Pad 99 lies outside the five scores, so only the penalty acts; ids 1 and 2 occur twice each and
// id 3 once, on a zero score.
TEST(DecodingRules, PenaltyDividesPositiveAndMultipliesOtherScoresPerOccurrence) {
  std::vector<float> scores = {0.f, 2.5f, -2.f, 0.f, 1.5f};
  const std::vector<int64_t> generated = {1, 2, 1, 2, 3};
  const uint64_t best = select_next_token(scores, 99, generated);
  EXPECT_FLOAT_EQ(scores[1], 1.6f);     // 2.5 / 1.25 / 1.25
  EXPECT_FLOAT_EQ(scores[2], -3.125f);  // -2 * 1.25 * 1.25
  EXPECT_EQ(scores[3], 0.f);            // 0 stays 0
  EXPECT_FLOAT_EQ(scores[4], 1.5f);     // never produced
  EXPECT_EQ(best, 1u);
}

// One occurrence of id 1 turns 2 into 2 / 1.25 = 1.6, just below id 2's unpenalised 1.7.
TEST(DecodingRules, PenaltyCanChangeTheChoice) {
  std::vector<float> scores = {0.f, 2.f, 1.7f};
  const std::vector<int64_t> once = {1};
  EXPECT_EQ(select_next_token(scores, 99, once), 2u);  // 1.6 < 1.7
}

// A later score replaces the best only when strictly greater, so a NaN at index 0 is never
// displaced and a NaN later never wins.
TEST(DecodingRules, LowestIndexWinsATieAndNaNNeverReplaces) {
  std::vector<float> tie = {0.f, 3.f, 1.f, 3.f};
  EXPECT_EQ(select_next_token(tie, 99, {}), 1u);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> nan_first = {nan, 5.f, 7.f};
  EXPECT_EQ(select_next_token(nan_first, 99, {}), 0u);
  std::vector<float> nan_middle = {1.f, nan, 7.f};
  EXPECT_EQ(select_next_token(nan_middle, 99, {}), 2u);
}

// Pad 2 is a valid index and is set to minus infinity; pad 3 is past the end, so nothing is
// masked.
TEST(DecodingRules, PadIsMaskedOnlyInsideTheVocabulary) {
  std::vector<float> scores = {0.f, 1.f, 9.f};
  EXPECT_EQ(select_next_token(scores, 2, {}), 1u);
  EXPECT_TRUE(std::isinf(scores[2]) && scores[2] < 0);

  std::vector<float> outside = {0.f, 1.f, 9.f};
  EXPECT_EQ(select_next_token(outside, 3, {}), 2u);
}

// Ids 7 and -1 have no score to scale and leave the vector unchanged.
TEST(DecodingRules, GeneratedIdsOutsideTheVocabularyAreIgnored) {
  std::vector<float> scores = {0.f, 1.f};
  const std::vector<int64_t> generated = {7, -1};
  EXPECT_EQ(select_next_token(scores, 99, generated), 1u);
  EXPECT_EQ(scores[1], 1.f);
}

// 2^32 + 5 keeps only its low 32 bits, which are 5.
TEST(DecodingRules, IdsNarrowToTheirLow32Bits) {
  const std::vector<int64_t> ids = {0, 65000, (int64_t{1} << 32) + 5};
  EXPECT_EQ(token_ids_to_u32(ids), (std::vector<uint32_t>{0, 65000, 5}));
}

}  // namespace
}  // namespace velamor
