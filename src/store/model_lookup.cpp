/*
 * Finds model files on disk by searching a fixed list of directories. The list covers the app's
 * data directories, platform-style locations from environment variables, the executable's
 * directory and paths relative to the working directory. Whisper models are looked up under one or
 * two file names per id and checked for size and header. Translation models need a directory in
 * which every required file passes a cheap check. Names from callers are vetted first so that they
 * cannot leave the search directories.
 */
#include "store/model_lookup.h"

#include <system_error>

#include "core/app_state.h"
#include "core/env.h"
#include "core/identity.h"
#include "store/translation_files.h"
#include "store/whisper_model_check.h"

namespace velamor {
namespace fs = std::filesystem;

namespace {

// The file kind, and with it the check, is chosen from the file name alone.
bool names_usable_translation_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) &&
         passes_cheap_check(path, translation_file_kind(path.filename().string()));
}

}  // namespace

// The order is the search priority: directories that need the app handle come first and are
// skipped when it is null. The last four are relative, so they depend on the working directory.
std::vector<fs::path> model_search_dirs(const AppHandle* app) {
  std::vector<fs::path> dirs;
  if (app != nullptr) {
    if (auto dir = app->app_data_dir()) dirs.push_back(*dir / "models");
    if (auto dir = app->app_local_data_dir()) dirs.push_back(*dir / "models");
  }
  for (const char* variable : {"APPDATA", "LOCALAPPDATA"}) {
    if (auto base = env_text(variable)) {
      const fs::path root(*base);
      dirs.push_back(root / APP_IDENTIFIER / "models");
      dirs.push_back(root / APP_IDENTIFIER);
      dirs.push_back(root / APP_PACKAGE_NAME / "models");
      dirs.push_back(root / APP_PACKAGE_NAME);
    }
  }
  if (auto home = env_text("HOME")) {
    dirs.push_back(fs::path(*home) / "Library" / "Application Support" / APP_IDENTIFIER / "models");
  }
  if (auto exe = executable_path(); exe && exe->has_parent_path()) {
    dirs.push_back(exe->parent_path() / "models");
  }
  dirs.emplace_back("models");
  dirs.emplace_back("../models");
  dirs.emplace_back("../../models");
  dirs.emplace_back(".");
  return dirs;
}

// A failed create_directories is ignored, and the path is returned anyway.
fs::path models_dir(const AppHandle& app) {
  fs::path dir;
  if (auto data = app.app_data_dir()) {
    dir = *data / "models";
  } else if (auto appdata = env_text("APPDATA")) {
    dir = fs::path(*appdata) / APP_IDENTIFIER / "models";
  } else {
    dir = "models";
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

// Any ".." substring is refused, even inside a name such as "a..b", as are path separators and
// NUL.
bool is_safe_model_name_part(const std::string& part) {
  return part.find('/') == std::string::npos && part.find('\\') == std::string::npos &&
         part.find('\0') == std::string::npos && part.find("..") == std::string::npos;
}

std::vector<std::string> whisper_model_file_names(const std::string& model_id) {
  // Both turbo ids map to the same two files, the quantized one tried first.
  if (model_id == "turbo" || model_id == "large-v3-turbo") {
    return {"ggml-large-v3-turbo-q5_0.bin", "ggml-large-v3-turbo.bin"};
  }
  return {"ggml-" + model_id + ".bin"};
}

namespace {

// The first regular file under one of the id's names that is (`usable`) or is not a model
// the lookup takes.
std::optional<fs::path> first_whisper_model_file(const std::string& model_id, const AppHandle* app,
                                                 bool usable) {
  // An unsafe id returns before any path is built from it.
  if (!is_safe_model_name_part(model_id)) return std::nullopt;
  const auto names = whisper_model_file_names(model_id);
  // The directory loop is outermost, so a file found in an earlier directory wins over a preferred
  // name in a later one.
  for (const auto& dir : model_search_dirs(app)) {
    for (const auto& name : names) {
      fs::path candidate = dir / name;
      std::error_code ec;
      if (!fs::is_regular_file(candidate, ec)) continue;
      auto size = fs::file_size(candidate, ec);
      if (ec) continue;
      // A damaged file counts as absent, so that it is downloaded again instead of loaded.
      const bool passes =
          size > MIN_SPEECH_MODEL_BYTES &&
          check_whisper_model_file(candidate, WhisperCheckDepth::HeaderAndSize).ok();
      // With usable=false the first file that fails is returned, which lets callers find one to
      // replace.
      if (passes == usable) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_whisper_model_file(const std::string& model_id, const AppHandle* app) {
  return first_whisper_model_file(model_id, app, true);
}

std::optional<fs::path> find_damaged_whisper_model_file(const std::string& model_id,
                                                        const AppHandle* app) {
  return first_whisper_model_file(model_id, app, false);
}

std::string translation_model_id(const std::string& src, const std::string& tgt) {
  return "opus-mt-" + src + "-" + tgt;
}

std::optional<fs::path> find_translation_model_dir(const std::string& src, const std::string& tgt) {
  if (!is_safe_model_name_part(src) || !is_safe_model_name_part(tgt)) return std::nullopt;
  const std::string id = translation_model_id(src, tgt);
  const AppHandlePtr* handle = APP_HANDLE.get();
  // When no handle is stored, only the directories that need no handle are searched.
  const AppHandle* app = handle != nullptr ? handle->get() : nullptr;
  for (const auto& dir : model_search_dirs(app)) {
    fs::path candidate = dir / id;
    bool complete = true;
    // Every required file must pass; the first that fails rules the directory out.
    for (const char* file : TRANSLATION_MODEL_FILE_NAMES) {
      if (!names_usable_translation_file(candidate / file)) {
        complete = false;
        break;
      }
    }
    if (complete) return candidate;
  }
  return std::nullopt;
}

}  // namespace velamor
