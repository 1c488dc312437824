// Cutting a text that is longer than a translation model takes into pieces that it takes, at
// sentence ends, so that long texts are translated piece by piece instead of failing in the
// model's encoder. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velamor {

// Pieces are packed from whole sentences up to this many ids: the decoder's step bound
// (min(2n, 112) + 16 tokens) then leaves room for a translation twice as long as its piece.
inline constexpr size_t PIECE_IDS = 64;

inline constexpr const char* SENTENCE_TOO_LONG_ERROR =
    "文本中有一句过长，无法拆分后离线翻译，请分段翻译";

// How many ids the model gives a text (its end token included), or the tokenizer's error.
using IdCount = std::function<Result<size_t>(std::string_view)>;

// The text itself when it has at most `max_ids` ids. Otherwise its parts in order, each a
// stretch of the text trimmed of white space: the text is cut after sentence ends (. ! ? before
// white space, 。！？… and line breaks), a sentence with too many ids further at clause marks
// (, ; : ，、；：) and then at white space, and consecutive parts are joined again while a piece
// keeps to PIECE_IDS ids (a single part may have up to `max_ids`). Errors:
// SENTENCE_TOO_LONG_ERROR when a stretch without any of these marks has more than `max_ids`
// ids, or the counter's error.
Result<std::vector<std::string>> split_for_model(const std::string& text, size_t max_ids,
                                                 const IdCount& count);

}  // namespace velamor
