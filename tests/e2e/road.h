// The whole road in the real program, stage by stage, as a user meets it: the program on a
// private display, talking to a private audio server and to a model hub on loopback, with a
// home of its own. Every stage gives success or an error text that names the stage, so a
// broken stage reads as such in the test's output.
//
//   Road road({&display, &hub, &pulse, home});
//   auto started = road.start({"/tarvenko/"});       // the hub holds the speech model back
//   auto downloaded = road.first_run_download();     // … until the page's recorder listens
//
// Not thread-safe; one object per program run.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "hub.h"
#include "program_harness.h"
#include "pulse_server.h"

namespace velamor::testing {

using ordered_json = nlohmann::ordered_json;

// Numbered from 0 as they are met; the number leads a failure's text.
enum class Stage {
  Start,
  FirstRunDownload,
  Prefetch,
  Speech,
  Translation,
  MissingPair,
  Transcript,
  Page,
  Close,
  SecondStart,
};

// "first-run download of the base model" and so on.
const char* stage_title(Stage stage);

// One event as the page received it, with its payload's keys in the order they arrived.
struct PageEvent {
  std::string name;
  ordered_json payload;
};

// What a final "transcription" with text became.
struct Sentence {
  uint64_t id = 0;
  std::string text;
  std::string language;
  std::optional<ordered_json> result;  // its "translation-result"
  std::optional<ordered_json> error;   // or its "translation-error"
  int answers = 0;                     // translation events for its id
};

struct RoadSetup {
  const PrivateDisplay* display = nullptr;
  Hub* hub = nullptr;
  PulseServer* pulse = nullptr;
  std::filesystem::path home;  // HOME, the XDG folders and TMPDIR of the program
  // The origin both downloads go to instead of the hub's (an unreachable one, say); empty: the
  // hub's two.
  std::string hosts_instead;
  EnvChanges env;  // the program's environment on top of the road's own
};

class Road {
 public:
  explicit Road(RoadSetup setup);
  ~Road();
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  // Starts the program and installs the page's event recorder. The hub holds back requests
  // under `held` until the recorder listens, so that no event of theirs is sent before.
  Result<> start(const std::vector<std::string>& held = {});

  // Finishes the first-run guide as a new user does; false when it did not show.
  Result<bool> finish_guide();
  // Waits until the program has printed `line`.
  Result<> wait_output(Stage stage, const std::string& line, std::chrono::milliseconds limit);

  // Stage 1. The page's first-run download of the base model: progress to its end,
  // "model-switched", the file in place, and the pipeline restarted on it. `served` is the file the
  // hub serves.
  Result<> first_run_download(const std::filesystem::path& served);
  // Stage 2. The four common pairs prefetched, with "translation-models" events and their files.
  Result<> prefetch(const std::filesystem::path& served_model_dir);
  // Stage 3. Speech played into the audio server's sink reaches the capture thread and comes back
  // as at least one final with text per sentence, and no audio library has printed lines of its
  // own (ALSA, JACK) on the program's output. Gives the ids of the finals with text.
  Result<std::vector<uint64_t>> speak(const std::vector<std::filesystem::path>& sentences);
  // Stage 4. Waits until each of these finals has one "translation-result" or "translation-error".
  Result<> wait_translations(const std::vector<uint64_t>& ids);
  // Their translations: every one a result into `target`, made by the copy model.
  Result<> check_translated(const std::vector<uint64_t>& ids, const std::string& target,
                            Stage stage = Stage::Translation);
  // Stage 5. The target switched in the page to a language whose pair has no model: the first
  // sentence fails with the engine's text and starts the download, the next one is translated.
  Result<> missing_pair(const std::string& page_value, const std::string& pair,
                        const std::string& target, const std::filesystem::path& speech);
  // Stage 6. The day's transcript: a recognition line per final with text, a translation line per
  // translation, paired by id, and nothing else since this run started.
  Result<> transcript();
  // Stage 7. Both streams of the page show the sentences and their translations; a screenshot.
  Result<> page(const std::string& screenshot_name);
  // Stage 8. The window's close button ends the process promptly with status 0, no ".part" left.
  Result<> close();

  // Everything the program printed so far.
  std::string output() const;
  std::filesystem::path data_dir() const;
  std::filesystem::path models_dir() const { return data_dir() / "models"; }
  // All events recorded so far (pulled from the page first).
  Result<std::vector<PageEvent>> events();
  // Every final with text of this run, with what its translation became.
  const std::vector<Sentence>& sentences() const { return sentences_; }
  const Sentence* sentence(uint64_t id) const;
  RunningProgram* program() { return program_.get(); }

 private:
  Result<> pull();
  Result<nlohmann::json> eval(const std::string& script);
  // Polls `done` on the recorded events until it holds, `broken` names a reason, the program
  // ends or `limit` passes; `why` tells which.
  bool wait(const std::function<bool(const std::vector<PageEvent>&)>& done,
            std::chrono::milliseconds limit, std::string& why,
            const std::function<std::optional<std::string>()>& broken = {});
  Result<> screenshot(const std::string& name);
  void absorb(const PageEvent& event);

  RoadSetup setup_;
  std::unique_ptr<RunningProgram> program_;
  std::vector<PageEvent> events_;
  std::vector<Sentence> sentences_;     // finals with text, in arrival order
  std::vector<uint64_t> final_ids_;     // every final's id, with or without text
  size_t stray_answers_ = 0;            // translation events for no final with text
  size_t transcript_lines_before_ = 0;  // lines of earlier runs in the transcript files
};

// A failure of `stage`: "stage <n> (<title>) broke: <why>".
Err stage_failed(Stage stage, const std::string& why);

}  // namespace velamor::testing
