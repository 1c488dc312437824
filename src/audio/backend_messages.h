// ALSA and its plugins (and JACK, which one of them loads) write their own diagnostics to
// standard error while a device is looked for and opened: lines about cards, surround layouts
// and an absent JACK server. What matters reaches our log through ALSA's results, so their own
// output is switched off.
#pragma once

namespace velamor {

// Installs silent message handlers in ALSA and JACK. Call before ALSA is first used; the first
// call does the work, later calls return at once. Thread-safe.
void silence_audio_backend_messages();

}  // namespace velamor
