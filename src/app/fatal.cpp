#include "app/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace velamor {

void fatal(const std::string& message) {
  // Straight to the unbuffered stream, not through the log's functions: this runs when threads or
  // memory may have run out, and the line must get out without allocating.
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

}  // namespace velamor
