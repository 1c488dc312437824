// Downloads of translation-model directories from the model hub, with "translation-models"
// status events.
//
// ensure_translation_model may run on any number of threads at once: downloads of different
// models run side by side, a second one of the same model is refused. It blocks its thread for
// all network and file work.
#pragma once

#include <string>

#include "core/result.h"
#include "core/translation_model_layout.h"
#include "store/translation_files.h"

namespace velamor {

inline constexpr const char* TRANSLATION_DOWNLOAD_RUNNING = "翻译模型正在下载中，请稍候";

// Makes sure the model for src → tgt (model languages) is on disk: success at once when it is
// present; the error TRANSLATION_DOWNLOAD_RUNNING when the same model is being downloaded;
// otherwise fetches the missing files into models_dir + "opus-mt-<src>-<tgt>", each from the
// mirror then the main host, first without any proxy and then through every live proxy. A file
// on disk is kept when it is larger than TRANSLATION_FILE_KEEP_BYTES and passes
// check_translation_file (one that is larger but fails is set aside first); a downloaded file
// takes its final name only when its content type, its size and check_translation_file agree.
// Reports "downloading" and then "ready" or "error" through APP_HANDLE.
Result<> ensure_translation_model(const std::string& src, const std::string& tgt);

// Thread body for a download that a translation started: runs ensure_translation_model and
// drops its result (the events carry it).
void ensure_translation_model_task(std::string src, std::string tgt);

// Sends TRANSLATION_MODELS_EVENT with translation_models_payload (core/page_events.h) to every
// web view through APP_HANDLE; nothing while APP_HANDLE is unset. Safe from any thread.
void emit_translation_model_status(const std::string& pair, const std::string& status,
                                   const std::string& message);

}  // namespace velamor
