// Where a download of the page is saved: the user's download folder (else the home folder),
// under the suggested name, never over an existing file. Safe from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace velamor {

// A plain file name made from the name the page suggested: no directories, no control
// characters, never "." or ".."; "download" when nothing is left.
std::string safe_download_name(const std::string& suggested);

// "name.txt" -> "name (n).txt"; a leading dot does not start an extension (".bashrc (1)").
std::string numbered_name(const std::string& name, int n);

// Creates an empty file for the download in `dir` under `name`, or "name (1)", "name (2)" …
// when taken, and returns its path. The file is created exclusively, so two downloads never
// get the same path. Error text when the folder cannot be written.
Result<std::filesystem::path> reserve_download_path(const std::filesystem::path& dir,
                                                    const std::string& name);

}  // namespace velamor
