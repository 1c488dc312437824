// Hands the heap's free pages back to the system. The allocator keeps what large models leave
// behind when they are freed (in the arenas of the threads that loaded them), so the resident
// size of a long-running process would stay at its highest. Call it after a large free, not
// in a loop: it walks every arena. Safe from any thread.
#pragma once

namespace velamor {

void release_free_memory();

}  // namespace velamor
