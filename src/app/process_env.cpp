#include "app/process_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace velamor {

void prepare_process_environment() {
  // A standard descriptor the launcher left closed would be handed to the next file we open
  // (a transcript, a model), and every log line printed on standard output would land in it.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free descriptor: this one.
      (void)::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
  }
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
  ::setenv("KMP_BLOCKTIME", "200", 0);
  ::setenv("JACK_NO_START_SERVER", "1", 0);
  // Log lines go to standard output; when whatever reads it goes away, the write fails with
  // EPIPE instead of ending the program. Programs we start get the default back (GLib's
  // spawn resets it).
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace velamor
