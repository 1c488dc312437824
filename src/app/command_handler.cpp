/*
 * Hands the shell the commands module's invoke_handler as its dispatcher.
 */
#include "app/command_handler.h"

#include "commands/invoke_handler.h"

namespace velamor {

CommandHandler program_command_handler() { return invoke_handler; }

}  // namespace velamor
