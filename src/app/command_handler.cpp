#include "app/command_handler.h"

namespace velamor {

CommandHandler program_command_handler() {
  // No command table yet: every name is left to the shell, which answers "not found".
  return [](CommandCall&) { return false; };
}

}  // namespace velamor
