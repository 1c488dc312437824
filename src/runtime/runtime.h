// The asynchronous task runtime and its pool for blocking work.
//
// Tasks (asynchronous commands, the translation dispatcher, speech-model downloads) and
// blocking jobs (translations) run on two separate elastic pools: a job is handed to an idle
// worker, and a new worker is started when none is idle, so a task that runs for half an
// hour never delays the next one. Idle workers end after a while. All functions are
// thread-safe. Nothing waits for a spawned job; exceptions escaping a job are logged and dropped.
#pragma once

#include <string>

#include "core/result.h"
#include "runtime/job.h"

namespace velamor {

// Runs `task` as a detached task of the runtime.
void spawn_task(Job task);

// Runs `job` on the pool for blocking work.
void spawn_blocking(Job job);

// Starts a detached thread whose operating-system name is `name` (cut to the 15 bytes Linux
// keeps). Returns the system's error text when the thread cannot be created.
Result<> spawn_named_thread(const std::string& name, Job body);

}  // namespace velamor
