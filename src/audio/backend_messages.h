// The libraries under PortAudio (ALSA and its plugins, JACK) write their own diagnostics to
// standard error while PortAudio probes devices: some fifty lines about cards, surround layouts
// and an absent JACK server on every machine. What matters reaches our log through PortAudio's
// results, so their own output is switched off.
#pragma once

namespace velamor {

// Installs silent message handlers in ALSA and JACK. Call before PortAudio starts; the first
// call does the work, later calls return at once. Thread-safe.
void silence_audio_backend_messages();

}  // namespace velamor
