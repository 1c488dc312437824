// The one-time set-up once the shell is ready: remembers the application handle, makes the
// transcript directory, has every recognition worker tell the speech-model downloads of a damaged
// model file and of a wait for a missing one, starts the capture pipeline and the
// translation-model prefetch.
#pragma once

#include "core/app_handle.h"
#include "core/result.h"

namespace velamor {

// Called by the shell once, on the main thread. Always succeeds; a prefetch thread that
// cannot be started is fatal.
Result<> setup_hook(const AppHandlePtr& app);

}  // namespace velamor
