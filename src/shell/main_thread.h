// The one hop to the GTK main thread. Every GTK and WebKit call of the shell is made there.
#pragma once

#include <functional>
#include <string>

#include "core/result.h"

namespace velamor {

// Records the calling thread as the GTK main thread. Called once by the shell before GTK runs.
void mark_main_thread();
bool on_main_thread();

// Runs `work` on the GTK main thread: at once when called there, else later from the main
// loop (work queued before the loop starts waits for it). Never waits. Safe from any thread.
void dispatch(std::function<void()> work);

// Runs `work` on the main thread and waits for its result; runs it directly when called on
// the main thread. After the main loop has ended, answers the error text at once.
Result<> run_on_main(std::function<Result<>()> work);

// After this, run_on_main no longer waits for a loop that will not run again.
void mark_main_loop_ended();

}  // namespace velamor
