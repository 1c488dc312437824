// Ends the process after a failure it cannot go on from.
#pragma once

#include <string>

namespace velamor {

// Writes "fatal: <message>" to standard error and ends the process with status 101, without
// running static destructors (other threads may still be running).
[[noreturn]] void fatal(const std::string& message);

}  // namespace velamor
