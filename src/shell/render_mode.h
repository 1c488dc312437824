// Whether the web view should draw without accelerated compositing. Without a GPU the
// compositor runs on the software rasteriser and redraws the whole translucent window for any
// change on the page; drawn directly, only the changed parts are painted. Safe from any thread.
#pragma once

#include <filesystem>

namespace velamor {

// True when no GPU render node under `dri_dir` (normally /dev/dri) can be opened for reading
// and writing, or when `software_forced` (LIBGL_ALWAYS_SOFTWARE set to a value other than "0"
// or empty).
bool software_rendering(const std::filesystem::path& dri_dir, bool software_forced);

// The same for this machine, read at every call.
bool software_rendering();

}  // namespace velamor
