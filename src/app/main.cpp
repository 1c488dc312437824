#include <cstdio>
#include <cstdlib>

#include "app/process_env.h"
#include "app/start_application.h"

int main() {
  // Before any thread exists: later, setting a variable races every thread reading one.
  velamor::prepare_process_environment();
  velamor::start_application();
  // Worker threads (capture, recognition, downloads) may still run: end without static
  // destructors, which would pull state from under them.
  std::fflush(nullptr);
  std::quick_exit(0);
}
