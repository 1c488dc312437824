// Process settings made once, at the very start of the process, before any thread exists.
#pragma once

namespace velamor {

// Sets, unless the user set them already: ORT_DISABLE_TELEMETRY=1 (some builds of ONNX Runtime
// upload telemetry otherwise, and nothing but model downloads may leave the machine),
// KMP_BLOCKTIME=200 (ggml's CPU backend sets this value itself at its first use, from the
// recognition thread; a setenv on one thread while another reads the environment can crash) and
// JACK_NO_START_SERVER=1 (probing the microphone through ALSA's jack plugin would otherwise start
// a JACK server of its own that nobody uses).
// Also opens /dev/null on a standard descriptor (0, 1, 2) that is closed, so that no file of
// ours gets its number, and ignores SIGPIPE, so that a log line written to a closed pipe cannot
// end the program.
// Call it from main before anything else; not thread-safe by nature.
void prepare_process_environment();

}  // namespace velamor
