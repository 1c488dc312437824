// The offline translation engine's single entry.
//
// Safe from any thread, and several calls may run at once: the pipeline's translation jobs on
// the blocking pool and the manual translation command on the command thread. A call blocks its
// thread for a model load (under the model cache's lock) and for decoding (outside it); it never
// waits for a download.
#pragma once

#include <string>

#include "core/result.h"

namespace velamor {

// Translates `text` from `src` into `tgt` (any code form the language tables accept): the
// empty text for a blank one, the trimmed text when both name the same language, otherwise the
// cleaned output of one or two Marian models (through English). A text with more ids than a
// model's positions is cut at its sentence ends (translate/long_text.h) and translated piece by
// piece, the pieces' translations joined with a space (none for Chinese). Errors are returned
// unchanged: routing refusals, "model cache lock", "离线翻译模型正在下载，下载完成后自动生效" (the
// download has been started), SENTENCE_TOO_LONG_ERROR, load and decoding errors.
Result<std::string> translate_offline(const std::string& text, const std::string& src,
                                      const std::string& tgt);

}  // namespace velamor
