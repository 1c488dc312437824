#include "app/process_env.h"

#include <cstdlib>

namespace velamor {

void prepare_process_environment() {
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
  ::setenv("KMP_BLOCKTIME", "200", 0);
}

}  // namespace velamor
