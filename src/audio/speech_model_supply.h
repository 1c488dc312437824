// Getting the recognition worker its speech model: the one order in which speech models are
// tried, the wait until a file exists, the check that keeps whisper.cpp away from a file it would
// abort on, the load and warm-up through the model slot, and setting aside a file that fails any
// of them (only the very file that failed, never one a download has put under its name since).
//
// Thread-safety: resolve_whisper_model and resolve_whisper_model_with are safe from any thread;
// the others run on the worker's thread, each with the worker's own receiver and supply.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/pipeline.h"
#include "audio/recogniser.h"
#include "audio/speech_model_slot.h"
#include "core/app_handle.h"
#include "core/result.h"
#include "store/file_identity.h"

namespace velamor {

inline constexpr std::chrono::milliseconds MODEL_POLL_INTERVAL{500};

// The speech models taken, in this order, when the selected one is absent (the recognition
// worker) or none is selected yet (the start-up check); not the catalogue's order.
inline constexpr std::array<const char*, 4> SPEECH_MODEL_PREFERENCE = {"base", "small", "tiny",
                                                                       "turbo"};

// The speech model to load: the first of the selected model and SPEECH_MODEL_PREFERENCE that the
// model lookup finds (with PIPELINE_APP_HANDLE's handle once stored).
std::optional<std::filesystem::path> resolve_whisper_model();
// The same order over a lookup function of the caller's.
std::optional<std::filesystem::path> resolve_whisper_model_with(
    const std::function<std::optional<std::filesystem::path>(const std::string&)>& find);

// A speech-model file the worker found but did not load, because it failed the file check.
struct DamagedModelFile {
  std::filesystem::path path;  // where it was found
  std::string reason;          // what the check found (English)
  // Its new name; none when it could not be renamed (then `rename_error` says why, with the
  // system's error number `rename_error_number`).
  std::optional<std::filesystem::path> set_aside_as;
  std::string rename_error;
  int rename_error_number = 0;
};

// Told when a speech-model file failed the check; runs on the worker's thread and must not block.
using DamagedModelHandler = std::function<void(const AppHandlePtr&, const DamagedModelFile&)>;
// Told when the worker starts waiting for a speech-model file because none is usable; runs on
// the worker's thread and must not block.
using MissingModelHandler = std::function<void(const AppHandlePtr&)>;

// What getting a speech model uses of the world, replaceable in tests.
struct SpeechModelSupply {
  std::function<std::optional<std::filesystem::path>()> resolve_model;
  // Run on the file before `load`, which whisper.cpp would abort on; a file that fails is set
  // aside (renamed) and `on_damaged_model` told, and the worker looks for a model again. Null:
  // no check (for loaders that read no file).
  std::function<Result<>(const std::filesystem::path&)> check_model;
  // A file under the selected model's name that the lookup passes over as damaged, told to the
  // page while the worker waits. Null: none is looked for.
  std::function<std::optional<std::filesystem::path>()> find_damaged_model;
  // Null: nobody is told (the part that owns the downloads sets both where it starts the worker,
  // to fetch a model again).
  DamagedModelHandler on_damaged_model;
  MissingModelHandler on_missing_model;
  RecogniserLoader load;
  std::chrono::milliseconds model_poll = MODEL_POLL_INTERVAL;
  // The slot the speech model goes through; null: the process's.
  SpeechModelSlot* models = nullptr;
};

// The real lookup, file check and whisper.cpp loader; nobody told of a damaged or missing file.
SpeechModelSupply default_speech_model_supply();

// A speech model ready to run: the lease of the slot it holds, the recogniser, the file it came
// from (its path, and its identity when it could be read), and whether it has run before (in an
// earlier run).
struct ReadySpeechModel {
  SpeechModelSlot::Lease lease;
  std::unique_ptr<Recogniser> recogniser;
  std::filesystem::path path;
  std::optional<FileIdentity> source;
  bool proven = false;
};

enum class Obtained { Ready, LookAgain, End };

// Waits for a speech-model file (discarding the audio that arrives meanwhile), takes the slot,
// and then the speech model of that file: the one left in the slot when it came from the same
// file, else the file checked, loaded and warmed up. A file that fails the check, the load or the
// warm-up is set aside and told (LookAgain); a load that a newer run has made stale is dropped
// before its warm-up. End: the run is over, or an error that no model can mend was logged (an
// invalid path, a damaged file that cannot be set aside). `ready` is set only with Ready.
// The speech-model condition of listening_status.h follows: "missing" or "damaged" (and
// on_missing_model told) when the wait begins, "loading" before a file is loaded, "ready" once a
// model runs.
Obtained obtain_speech_model(const AppHandlePtr& app, Receiver<AudioChunk>& audio_rx,
                             uint64_t generation, const SpeechModelSupply& supply,
                             std::optional<ReadySpeechModel>& ready);

enum class SetAside { Moved, Gone, Stuck };

// Moves a speech-model file that failed the check, the load or its first run out of the way and
// tells of it. Only the file that failed (`checked`) is moved: a name that a download has
// meanwhile given to a new file keeps it (Gone, nothing told). Stuck: it could not be moved (told
// with the reason, and logged as an error).
SetAside set_aside_damaged_speech_model(const AppHandlePtr& app, const std::filesystem::path& path,
                                        const std::optional<FileIdentity>& checked,
                                        const std::string& reason, const SpeechModelSupply& supply);

}  // namespace velamor
