#include <cstdio>
#include <cstdlib>

#include "app/start_application.h"

int main() {
  velamor::start_application();
  // Worker threads (capture, recognition, downloads) may still run: end without static
  // destructors, which would pull state from under them.
  std::fflush(nullptr);
  std::quick_exit(0);
}
