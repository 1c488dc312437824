// The program's command dispatcher: the native end of the page's calls.
//
// It matches a call's name byte for byte against the command table, reads the arguments by
// the bridge's rules and answers the call exactly once. Synchronous commands run and answer on
// the calling thread (the shell's command thread, which they hold while they run); asynchronous
// ones are moved into a task of the runtime, which reads the arguments, runs the body and
// answers. The dispatcher keeps no state.
#pragma once

#include "shell/command_call.h"

namespace velamor {

// A CommandHandler: true when the name is in the table (the call is then answered by the
// dispatcher or by the task it started), false for any other name, which leaves the call to the
// shell's not-found answer. Safe from any thread; meant for the shell's command thread.
bool invoke_handler(CommandCall& call);

}  // namespace velamor
