// Moving a damaged model file or directory out of the way without deleting it, so that a fresh
// copy can take its name and nothing the user put there is lost. Safe from any thread; two
// calls never pick the same new name.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace velamor {

// Renames `path` (a file or a directory) to "<path>.damaged", or to "<path>.damaged-2",
// "<path>.damaged-3" … the first of these names that is free; an earlier set-aside copy is
// never replaced. Returns the new path, or the system's error text.
Result<std::filesystem::path> set_aside(const std::filesystem::path& path);

}  // namespace velamor
