// Values the setup hook stores once for the whole run. Readers on any thread see either
// nothing (before the setup hook) or the final value, without a lock.
#pragma once

#include <filesystem>

#include "core/app_handle.h"
#include "core/once_cell.h"

namespace velamor {

// The running application's handle: events and data directories for the model store.
extern OnceCell<AppHandlePtr> APP_HANDLE;
// The transcript directory: application data directory + "transcripts".
extern OnceCell<std::filesystem::path> TRANSCRIPTS_DIR;

}  // namespace velamor
