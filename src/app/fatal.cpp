#include "app/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace velamor {

void fatal(const std::string& message) {
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

}  // namespace velamor
