#include <cstdio>
#include <cstdlib>

#include "app/start_application.h"

int main() {
  // Before any thread exists: some builds of ONNX Runtime upload telemetry unless this is set,
  // and nothing but model downloads may leave the machine. A value the user set stays.
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
  velamor::start_application();
  // Worker threads (capture, recognition, downloads) may still run: end without static
  // destructors, which would pull state from under them.
  std::fflush(nullptr);
  std::quick_exit(0);
}
