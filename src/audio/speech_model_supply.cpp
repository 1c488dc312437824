#include "audio/speech_model_supply.h"

#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/listening_status.h"
#include "audio/whisper_recogniser.h"
#include "core/log.h"
#include "core/page_events.h"
#include "core/settings.h"
#include "core/utf8.h"
#include "store/model_lookup.h"
#include "store/set_aside.h"
#include "store/whisper_model_check.h"

namespace velamor {

std::optional<std::filesystem::path> resolve_whisper_model_with(
    const std::function<std::optional<std::filesystem::path>(const std::string&)>& find) {
  if (auto path = find(current_asr_model())) return path;
  for (const char* id : SPEECH_MODEL_PREFERENCE) {
    if (auto path = find(id)) return path;
  }
  return std::nullopt;
}

namespace {

const AppHandle* lookup_handle() {
  const AppHandlePtr* stored = PIPELINE_APP_HANDLE.get();
  return stored ? stored->get() : nullptr;
}

}  // namespace

std::optional<std::filesystem::path> resolve_whisper_model() {
  const AppHandle* app = lookup_handle();
  return resolve_whisper_model_with(
      [app](const std::string& id) { return find_whisper_model_file(id, app); });
}

SpeechModelSupply default_speech_model_supply() {
  return SpeechModelSupply{
      .resolve_model = [] { return resolve_whisper_model(); },
      .check_model =
          [](const std::filesystem::path& path) {
            return check_whisper_model_file(path, WhisperCheckDepth::Full);
          },
      .find_damaged_model =
          [] { return find_damaged_whisper_model_file(current_asr_model(), lookup_handle()); },
      .on_damaged_model = nullptr,
      .on_missing_model = nullptr,
      .load = load_whisper_recogniser,
      .model_poll = MODEL_POLL_INTERVAL,
  };
}

namespace {

void log_worker_error(const std::string& error) {
  log_error_line(fmt::format("[asr] Error in ASR worker thread: {}", error));
}

// Sleeps the whole duration; std::this_thread::sleep_for resumes after signals by itself.
void pause_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace

SetAside set_aside_damaged_speech_model(const AppHandlePtr& app, const std::filesystem::path& path,
                                        const std::optional<FileIdentity>& checked,
                                        const std::string& reason,
                                        const SpeechModelSupply& supply) {
  if (!checked) return SetAside::Gone;
  auto moved = set_aside_checked(path, *checked);
  if (moved && !*moved) return SetAside::Gone;
  DamagedModelFile file{.path = path, .reason = reason};
  if (moved) {
    file.set_aside_as = **moved;
    log_line(fmt::format("[asr] Model file {} is damaged ({}); set aside as {}", path.string(),
                         reason, (*moved)->string()));
  } else {
    file.rename_error = moved.error();
    file.rename_error_number = moved.system_error();
    log_worker_error(fmt::format("model file {} is damaged ({}) and cannot be set aside: {}",
                                 path.string(), reason, moved.error()));
  }
  if (supply.on_damaged_model) supply.on_damaged_model(app, file);
  return moved ? SetAside::Moved : SetAside::Stuck;
}

namespace {

std::string file_name_of(const std::filesystem::path& path) { return path.filename().string(); }

// The page hears that no model is usable, and what would be (the selected model's file); the
// part that owns the downloads is told, once for the whole wait.
void tell_waiting(const AppHandlePtr& app, const SpeechModelSupply& supply) {
  const std::string id = current_asr_model();
  log_line(fmt::format("[asr] Model '{}' not found yet, waiting for download...", id));
  const std::optional<std::filesystem::path> damaged =
      supply.find_damaged_model ? supply.find_damaged_model() : std::nullopt;
  if (damaged) {
    tell_speech_model_status(app, "damaged",
                             fmt::format(SPEECH_MODEL_DAMAGED_MESSAGE, file_name_of(*damaged)));
  } else {
    const std::vector<std::string> names = whisper_model_file_names(id);
    tell_speech_model_status(app, "missing",
                             fmt::format(SPEECH_MODEL_MISSING_MESSAGE, names.front()));
  }
  if (supply.on_missing_model) supply.on_missing_model(app);
}

// The path of a speech model once one exists; nullopt when the run ends first. Audio that
// arrives meanwhile is discarded.
std::optional<std::filesystem::path> wait_for_speech_model_file(const AppHandlePtr& app,
                                                                Receiver<AudioChunk>& audio_rx,
                                                                uint64_t generation,
                                                                const SpeechModelSupply& supply) {
  std::optional<std::filesystem::path> path = supply.resolve_model();
  if (path) return path;
  if (!run_is_live(generation)) return std::nullopt;
  tell_waiting(app, supply);
  while (!path) {
    if (!run_is_live(generation)) return std::nullopt;
    while (audio_rx.try_recv()) {
    }
    pause_for(supply.model_poll);
    path = supply.resolve_model();
  }
  return path;
}

// A speech model taken or loaded under a lease, where it came from, and whether it has run
// before (in an earlier run).
struct TakenModel {
  std::unique_ptr<Recogniser> recogniser;
  std::optional<FileIdentity> source;
  bool proven = false;
};

// The speech model at `path` for this run: the one left in the slot when it came from the same
// file, else the file checked and loaded. A file that fails the check, the load or the warm-up is
// set aside; a load that a newer run has made stale is dropped before its warm-up.
Obtained take_or_load_speech_model(const AppHandlePtr& app, SpeechModelSlot::Lease& lease,
                                   const std::filesystem::path& path, uint64_t generation,
                                   const SpeechModelSupply& supply, TakenModel& ready) {
  const std::optional<FileIdentity> identity = file_identity(path);
  if (identity) {
    if (auto taken = lease.take(*identity)) {
      log_line(fmt::format("[asr] Using the loaded model: {}", path.string()));
      ready = TakenModel{std::move(taken), identity, true};
      return Obtained::Ready;
    }
  }
  const auto damaged = [&](const std::string& reason) {
    switch (set_aside_damaged_speech_model(app, path, identity, reason, supply)) {
      case SetAside::Moved:
        return Obtained::LookAgain;
      case SetAside::Gone:
        pause_for(supply.model_poll);
        return Obtained::LookAgain;
      case SetAside::Stuck:
        break;
    }
    return Obtained::End;
  };
  // whisper.cpp aborts the process on some malformed files instead of failing.
  if (supply.check_model) {
    if (auto checked = supply.check_model(path); !checked) return damaged(checked.error());
  }
  log_line(fmt::format("[asr] Loading model: {}", path.string()));
  tell_speech_model_status(app, "loading",
                           fmt::format(SPEECH_MODEL_LOADING_MESSAGE, file_name_of(path)));
  Result<std::unique_ptr<Recogniser>> loaded = Err{std::string()};
  try {
    loaded = supply.load(path);
  } catch (const std::exception& e) {
    return damaged(fmt::format("the model failed to load: {}", e.what()));
  }
  if (!loaded) {
    if (!identity || file_identity(path) != identity) {
      // Nothing to blame on a file that is gone: look for a model again.
      log_worker_error(loaded.error());
      pause_for(supply.model_poll);
      return Obtained::LookAgain;
    }
    return damaged(fmt::format("the model failed to load: {}", loaded.error()));
  }
  std::unique_ptr<Recogniser> recogniser = std::move(loaded).value();
  if (!run_is_live(generation)) {
    free_speech_model(std::move(recogniser));
    return Obtained::End;
  }
  try {
    recogniser->warm_up();
  } catch (const std::exception& e) {
    free_speech_model(std::move(recogniser));
    return damaged(fmt::format("the model failed its first run: {}", e.what()));
  }
  ready = TakenModel{std::move(recogniser), identity, false};
  return Obtained::Ready;
}

}  // namespace

Obtained obtain_speech_model(const AppHandlePtr& app, Receiver<AudioChunk>& audio_rx,
                             uint64_t generation, const SpeechModelSupply& supply,
                             std::optional<ReadySpeechModel>& ready) {
  SpeechModelSlot& slot = supply.models ? *supply.models : speech_model_slot();
  const auto live = [generation] { return run_is_live(generation); };
  const std::optional<std::filesystem::path> path =
      wait_for_speech_model_file(app, audio_rx, generation, supply);
  if (!path || !live()) return Obtained::End;
  if (!is_valid_utf8(path->string())) {
    log_worker_error("Invalid model path string");
    return Obtained::End;
  }
  std::optional<SpeechModelSlot::Lease> lease = slot.acquire(live);
  if (!lease) return Obtained::End;
  TakenModel model;
  const Obtained obtained =
      take_or_load_speech_model(app, *lease, *path, generation, supply, model);
  if (obtained == Obtained::Ready) {
    tell_speech_model_status(app, "ready",
                             fmt::format(SPEECH_MODEL_READY_MESSAGE, file_name_of(*path)));
    ready.emplace(ReadySpeechModel{std::move(*lease), std::move(model.recogniser), *path,
                                   model.source, model.proven});
  }
  return obtained;
}

}  // namespace velamor
