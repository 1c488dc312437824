// Builds the application and runs it on the calling (main) thread.
#pragma once

namespace velamor {

// Returns when the application's last window has closed. Ends the process on failure: a
// context that cannot be built exits with status 101; a thread that cannot be created and a
// shell that cannot run are fatal.
void start_application();

}  // namespace velamor
