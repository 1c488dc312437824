// Where model files are looked up and where downloads go.
//
// A speech model is one ggml file of whisper.cpp (the whisper_model_file functions), a
// translation model a directory of four files. Every function reads the environment and the
// file system afresh; nothing is cached. All are stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "core/translation_model_layout.h"

namespace velamor {

// A speech-model file counts as present only when it is larger than this.
inline constexpr uint64_t MIN_SPEECH_MODEL_BYTES = 1'000'000;

// The ordered search list: the shell's two data directories + "models" (only with a handle),
// $APPDATA and $LOCALAPPDATA with the identifier and the package name (each with and without
// "models"), $HOME/Library/Application Support/<identifier>/models, the executable's directory
// + "models", then "models", "../models", "../../models" and ".". Directories are listed whether
// or not they exist; duplicates are kept. `app` may be null.
std::vector<std::filesystem::path> model_search_dirs(const AppHandle* app);

// The directory downloads are written into: the data directory + "models", else
// $APPDATA/<identifier>/models, else "models". Created with its parents (errors ignored).
std::filesystem::path models_dir(const AppHandle& app);

// Whether a model id may become part of a file or directory name: no path separator, no NUL
// and no "..", so that a name formed from it stays inside the directory it is joined to.
bool is_safe_model_name_part(const std::string& part);

// The file names a speech-model id is looked up under, preferred first ("turbo" and
// "large-v3-turbo" have two; every other id the one name "ggml-<id>.bin").
std::vector<std::string> whisper_model_file_names(const std::string& model_id);

// The first regular file (links followed) larger than MIN_SPEECH_MODEL_BYTES that passes the
// cheap check of whisper_model_check.h (header and total size), along the search directories
// (outer loop) and the candidate names (inner loop). An id that is not a safe name part is
// absent.
std::optional<std::filesystem::path> find_whisper_model_file(const std::string& model_id,
                                                             const AppHandle* app);

// The first regular file under one of the id's names, in the same order, that
// find_whisper_model_file passes over as damaged: too small, or failing the cheap check.
std::optional<std::filesystem::path> find_damaged_whisper_model_file(const std::string& model_id,
                                                                     const AppHandle* app);

// The id "opus-mt-<src>-<tgt>" of a translation model.
std::string translation_model_id(const std::string& src, const std::string& tgt);

// The first directory "<search dir>/opus-mt-<src>-<tgt>" holding all four model files as
// regular files that pass the cheap checks of translation_files.h (a damaged copy counts as
// absent). Searches with APP_HANDLE once the setup hook has stored it, else without a
// handle. Languages that are not safe name parts are absent.
std::optional<std::filesystem::path> find_translation_model_dir(const std::string& src,
                                                                const std::string& tgt);

}  // namespace velamor
