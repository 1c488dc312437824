#include "audio/backend_messages.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <mutex>

namespace velamor {
namespace {

void drop_alsa_message(const char*, int, const char*, int, const char*, ...) {}

void drop_jack_message(const char*) {}

}  // namespace

void silence_audio_backend_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
    snd_lib_error_set_handler(drop_alsa_message);
    // Also reaches the copy of libjack that ALSA's jack plugin uses: the process has one.
    jack_set_error_function(drop_jack_message);
    jack_set_info_function(drop_jack_message);
  });
}

}  // namespace velamor
