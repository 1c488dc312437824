#include "app/process_env.h"

#include <csignal>
#include <cstdlib>

namespace velamor {

void prepare_process_environment() {
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
  ::setenv("KMP_BLOCKTIME", "200", 0);
  // Log lines go to standard output; when whatever reads it goes away, the write fails with
  // EPIPE instead of ending the program. Programs we start get the default back (GLib's
  // spawn resets it).
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace velamor
