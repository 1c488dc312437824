// The handler of the page's commands that start-up installs into the shell.
#pragma once

#include "shell/command_call.h"

namespace velamor {

// The program's command dispatcher.
CommandHandler program_command_handler();

}  // namespace velamor
