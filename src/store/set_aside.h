// Moving a damaged model file or directory out of the way without deleting it, so that a fresh
// copy can take its name and nothing the user put there is lost. Safe from any thread; two
// calls never pick the same new name.
#pragma once

#include <filesystem>
#include <optional>

#include "core/result.h"
#include "store/file_identity.h"

namespace velamor {

// Renames `path` (a file or a directory) to "<path>.damaged", or to "<path>.damaged-2",
// "<path>.damaged-3" … the first of these names that is free; an earlier set-aside copy is
// never replaced. Returns the new path, or the system's error text (with its number).
Result<std::filesystem::path> set_aside(const std::filesystem::path& path);

// The same for the file that was checked: only while `path` still stands for `checked`. A name
// that now stands for another file (a download renamed a new one into place) or for none is left
// alone, and nullopt says so; a new file that arrives while the rename runs is put back.
Result<std::optional<std::filesystem::path>> set_aside_checked(const std::filesystem::path& path,
                                                               const FileIdentity& checked);

// The file inside a set-aside directory that says the program downloaded it.
inline constexpr const char* DOWNLOADED_COPY_MARK = ".downloaded";

// Sets aside a directory that the program downloaded itself: in place of an earlier set-aside
// copy that carries DOWNLOADED_COPY_MARK (which is removed), else under the first free name as
// set_aside does; the copy is then marked. Copies without the mark (what the user put there) are
// never replaced, so a host that keeps serving a broken model leaves one copy of it. Returns the
// new path, or the system's error text.
Result<std::filesystem::path> set_aside_download(const std::filesystem::path& dir);

}  // namespace velamor
