#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "control/downloaded_models.h"
#include "control/speech_models.h"
#include "core/log.h"
#include "core/settings.h"
#include "runtime/runtime.h"
#include "store/file_identity.h"

namespace velamor {
namespace fs = std::filesystem;

namespace {

// What the downloads of this process installed, and which of those the worker found damaged.
struct Downloaded {
  std::mutex mutex;
  std::map<std::string, FileIdentity> installed;  // by file name; guarded by mutex
  std::set<std::string> broken;                   // file names; guarded by mutex
  std::set<std::string> told;                     // broken ones told to the page; guarded
};

// Never destroyed: a download task may still finish while the process exits.
Downloaded& downloaded() {
  static auto* d = new Downloaded();
  return *d;
}

}  // namespace

void note_downloaded_speech_model(const fs::path& file) {
  const std::optional<FileIdentity> identity = file_identity(file);
  if (!identity) return;
  Downloaded& d = downloaded();
  std::lock_guard lock(d.mutex);
  d.installed[file.filename().string()] = *identity;
}

bool note_damaged_speech_model(const DamagedModelFile& file) {
  // A rename keeps the file's identity: the copy set aside is still the one that was installed.
  const std::optional<FileIdentity> identity =
      file_identity(file.set_aside_as ? *file.set_aside_as : file.path);
  const std::string name = file.path.filename().string();
  Downloaded& d = downloaded();
  std::lock_guard lock(d.mutex);
  const auto it = d.installed.find(name);
  if (!identity || it == d.installed.end() || it->second != *identity) return false;
  d.broken.insert(name);
  return true;
}

void repair_missing_speech_model(const AppHandlePtr& app) {
  if (!app) return;
  std::string id = current_asr_model();
  const SpeechModelFile* model = find_speech_model_file(id);
  if (model == nullptr) {
    id = "base";
    model = find_speech_model_file(id);
  }
  {
    Downloaded& d = downloaded();
    std::lock_guard lock(d.mutex);
    if (d.broken.contains(model->file_name)) {
      // Fetching it again would only bring the same file back, and again.
      if (d.told.insert(model->file_name).second) {
        emit_download_progress(
            *app, DownloadProgress{.model_id = id,
                                   .status = "error",
                                   .message = fmt::format(SPEECH_MODEL_BROKEN_DOWNLOAD_MESSAGE,
                                                          model->file_name)});
      }
      return;
    }
  }
  print_line(stdout, fmt::format("[model] No usable speech model; fetching {}", model->file_name));
  spawn_task([app, id] {
    auto result = download_speech_model(app, id);
    if (!result) print_line(stderr, "[model] Repair download error: " + result.error());
  });
}

}  // namespace velamor
