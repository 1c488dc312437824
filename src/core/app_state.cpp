/*
 * Defines the run-wide cells that the setup hook fills once.
 */
#include "core/app_state.h"

namespace velamor {

OnceCell<AppHandlePtr> APP_HANDLE;
OnceCell<std::filesystem::path> TRANSCRIPTS_DIR;

}  // namespace velamor
