// Downloads of translation-model directories from the model hub, with "translation-models"
// status events.
//
// ensure_translation_model may run on any number of threads at once: downloads of different
// models run side by side, a second one of the same model is refused. It blocks its thread for
// all network and file work.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"
#include "core/translation_model_layout.h"
#include "store/translation_files.h"

namespace velamor {

inline constexpr const char* TRANSLATION_DOWNLOAD_RUNNING = "翻译模型正在下载中，请稍候";

// What the translation engine makes of a model whose files a download has just put in place.
struct InstalledModel {
  enum class Outcome {
    Ready,       // it loads
    FetchAgain,  // it does not; the check has set the directory aside
    Failed,      // it does not and is not to be fetched again; `message` says why
  };
  Outcome outcome = Outcome::Ready;
  std::string message;
};
// Run on the model directory of src → tgt once a download has put every file in place.
using InstalledCheck = std::function<InstalledModel(const std::string& src, const std::string& tgt,
                                                    const std::filesystem::path& dir)>;

// Makes sure the model for src → tgt (model languages) is on disk: success at once when it is
// present; the error TRANSLATION_DOWNLOAD_RUNNING when the same model is being downloaded;
// otherwise fetches the missing files into models_dir + "opus-mt-<src>-<tgt>", each from the
// mirror then the main host, first without any proxy and then through every live proxy. A file
// on disk is kept when it is larger than TRANSLATION_FILE_KEEP_BYTES and passes
// check_translation_file (one that is larger but fails is set aside first); a downloaded file
// takes its final name only when its content type, its size and check_translation_file agree.
// Reports "downloading" and then "ready" or "error" through APP_HANDLE. With a `check`, "ready"
// (and success) comes only once the check finds that the model loads; FetchAgain downloads the
// files once more ("downloading" is sent again), Failed ends with its message.
Result<> ensure_translation_model(const std::string& src, const std::string& tgt,
                                  const InstalledCheck& check = {});

// Thread body for a download that a translation started: runs ensure_translation_model and
// drops its result (the events carry it).
void ensure_translation_model_task(std::string src, std::string tgt);

// A model directory moved out of the way.
struct SetAsideModel {
  std::filesystem::path copy;           // where it is now
  bool downloaded_in_this_run = false;  // a download of this run had put its files there
};
// Sets aside a model directory that fails: with set_aside_download (store/set_aside.h) when a
// download of this run put files into it, so that a host that keeps serving a broken model
// leaves one copy; otherwise with set_aside, keeping every earlier copy. The system's error text
// when it cannot be moved.
Result<SetAsideModel> set_aside_translation_model(const std::filesystem::path& dir);

// Sends TRANSLATION_MODELS_EVENT with translation_models_payload (core/page_events.h) to every
// web view through APP_HANDLE; nothing while APP_HANDLE is unset. Safe from any thread.
void emit_translation_model_status(const std::string& pair, const std::string& status,
                                   const std::string& message);

}  // namespace velamor
