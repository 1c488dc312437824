/*
 * Drives the program through its whole road: it starts it with its own home, environment and model
 * hosts, installs a recorder in its page through the hook, and then checks each stage against the
 * recorded page events, the program's output, the hub's request log and files on disk. Page events
 * are pulled in batches into events_, and absorb folds transcription finals and translation
 * answers into sentences_, final_ids_ and stray_answers_, which later stages read. The order of
 * calls matters: start must come first, speak must come before wait_translations and
 * check_translated, and transcript and page compare against every sentence gathered since start.
 * wait is the shared polling loop, and each failure is returned as an Err tagged with its stage by
 * stage_failed.
 */
#include "road.h"

#include <algorithm>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "audio_test_support.h"
#include "support/test_env.h"
#include "support/time_scale.h"
#include "translate/model_cache.h"

namespace velamor::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The page's recorder: one listener per event of the road, each pushing what it receives, and
// what the user reads in the status line and the toast ("page:status", "page:toast"), as it is
// now and at every change.
constexpr const char* RECORDER = R"JS(
if (!window.__e2eEvents) {
  window.__e2eEvents = [];
  const watch = (id, name) => {
    const el = document.getElementById(id);
    const push = () => window.__e2eEvents.push({name, payload: el.textContent});
    push();
    new MutationObserver(push).observe(el, {childList: true, characterData: true, subtree: true});
  };
  watch("status-tip", "page:status");
  watch("toast-text", "page:toast");
  const names = ["mic-volume", "transcription", "translation-result", "translation-error",
                 "translation-models", "model-download-progress", "model-switched",
                 "transcript-error", "microphone-status", "speech-model-status",
                 "recognition-error"];
  for (const name of names) {
    await window.__VELAMOR__.listen(name, (e) => window.__e2eEvents.push(
        {name: e && e.event === name ? name : "<" + String(e && e.event) + ">",
         payload: e ? e.payload : null}));
  }
}
return window.__e2eEvents.length;
)JS";

// Order is checked: prefetch expects the ready events and the hub's requests in exactly this
// sequence. Each entry is "source-target" with two-letter codes, which the stages split with
// substr(0, 2) and substr(3).
constexpr const char* PREFETCH_PAIRS[] = {"zh-en", "en-zh", "ja-en", "ko-en"};

// The copy model's tokenizer splits the recogniser's pseudo-words into letters; the copy it
// decodes is the sentence itself, cut where its decoding length ends.
bool is_copy_of(const std::string& translated, const std::string& original) {
  // True only when translated is a non-empty prefix of original. For example, "hello wor" against
  // "hello world" passes, while "" or anything longer than the original fails, because compare
  // clamps the compared length to what the original holds.
  return !translated.empty() && original.compare(0, translated.size(), translated) == 0;
}

// ordered_json keeps insertion order, so the keys come back in the payload's own order and
// expect_keys checks that order as well as the set. A payload that is not an object yields an
// empty list.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// The payload must carry exactly these keys in exactly this order. An extra, missing or reordered
// key fails, and the message includes the whole payload.
Result<> expect_keys(Stage stage, const PageEvent& e, const std::vector<std::string>& keys) {
  if (keys_of(e.payload) == keys) return success();
  return stage_failed(stage, "\"" + e.name + "\" carries the keys [" + joined(keys_of(e.payload)) +
                                 "], not [" + joined(keys) + "]: " + e.payload.dump());
}

// The pointers point into events; any push_back on that vector, such as a later pull, can leave
// them dangling, so use them before pulling again.
std::vector<const PageEvent*> named(const std::vector<PageEvent>& events, const std::string& name,
                                    size_t from = 0) {
  std::vector<const PageEvent*> out;
  for (size_t i = from; i < events.size(); ++i) {
    if (events[i].name == name) out.push_back(&events[i]);
  }
  return out;
}

// Index of the first event matching, at or after `from`; npos when there is none.
size_t find_event(const std::vector<PageEvent>& events,
                  const std::function<bool(const PageEvent&)>& match, size_t from = 0) {
  for (size_t i = from; i < events.size(); ++i) {
    if (match(events[i])) return i;
  }
  return std::string::npos;
}

// The payload names the pair with the model prefix, so a bare "zh-en" here matches the payload
// value "opus-mt-zh-en".
bool is_model_status(const PageEvent& e, const std::string& pair, const std::string& status) {
  return e.name == "translation-models" && e.payload.is_object() &&
         e.payload.value("pair", "") == "opus-mt-" + pair &&
         e.payload.value("status", "") == status;
}

// Sizes are compared before the contents so that a mismatch costs no read. A missing path or
// anything other than a regular file gives false.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (!fs::is_regular_file(a, ec) || !fs::is_regular_file(b, ec)) return false;
  if (fs::file_size(a, ec) != fs::file_size(b, ec)) return false;
  return read_file(a) == read_file(b);
}

// A missing root or any iteration error ends the walk quietly, returning whatever was found so
// far, possibly an empty list.
std::vector<fs::path> part_files(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().extension() == ".part") out.push_back(it->path());
  }
  return out;
}

// Formats the date in the local time zone as YYYY-MM-DD, which is ten characters plus the
// terminator and fits the 16-byte buffer.
std::string local_date(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// Sorting by path puts the dated file names in date order, and transcript() numbers lines in that
// same order. A missing directory gives an empty list.
std::vector<fs::path> transcript_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Counts line feeds, so a last line without a line feed is not counted. transcript() rejects such
// files in any case.
size_t line_count(const std::vector<fs::path>& files) {
  size_t n = 0;
  for (const auto& f : files) {
    const std::string text = read_file(f);
    n += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  return n;
}

}  // namespace

// Unknown enum values fall through the switch to "?".
const char* stage_title(Stage stage) {
  switch (stage) {
    case Stage::Start:
      return "program start with its page";
    case Stage::FirstRunDownload:
      return "first-run download of the base model";
    case Stage::Prefetch:
      return "prefetch of the four common translation pairs";
    case Stage::Speech:
      return "speech from the audio server to final transcriptions";
    case Stage::Translation:
      return "translation of every final";
    case Stage::MissingPair:
      return "translation into a pair without a model";
    case Stage::Transcript:
      return "the day's transcript file";
    case Stage::Page:
      return "both streams on the page";
    case Stage::Close:
      return "closing the window";
    case Stage::SecondStart:
      return "second start with every model present";
  }
  return "?";
}

// The message gives the stage's integer value and its title, followed by the reason.
Err stage_failed(Stage stage, const std::string& why) {
  return Err{"stage " + std::to_string(static_cast<int>(stage)) + " (" + stage_title(stage) +
             ") broke: " + why};
}

Road::Road(RoadSetup setup) : setup_(std::move(setup)) {}

Road::~Road() = default;

fs::path Road::data_dir() const { return setup_.home / "data" / "com.kestrow.sonterra"; }

// Empty before start, so callers such as the download checks can call it at any time.
std::string Road::output() const { return program_ ? program_->output() : std::string(); }

Result<nlohmann::json> Road::eval(const std::string& script) {
  // Every page script goes through here, so a program that never started or failed to start is
  // reported rather than dereferenced.
  if (!program_ || !program_->ok()) return Err{"the program is not running"};
  return program_->hook().eval(script);
}

// Builds the program's environment, launches it and installs the page recorder. Held hub prefixes
// are released only once the recorder's eval has returned, or on a failed launch.
Result<> Road::start(const std::vector<std::string>& held) {
  const fs::path exe = velamor_executable();
  if (!fs::exists(exe)) return stage_failed(Stage::Start, exe.string() + " is not built");
  // The program also looks beside itself; a folder there would hide the first-run download.
  if (fs::exists(exe.parent_path() / "models")) {
    return stage_failed(Stage::Start,
                        (exe.parent_path() / "models").string() + " exists and would be searched");
  }
  const fs::path& home = setup_.home;
  // The working directory and TMPDIR below point into these folders, so they must exist before
  // launch.
  for (const char* dir : {"data", "config", "cache", "tmp", "work"}) {
    fs::create_directories(home / dir);
  }
  for (const auto& prefix : held) setup_.hub->hold(prefix);
  // Lines already present in the transcripts from an earlier start become the baseline that
  // transcript() skips, so a second start checks only its own lines.
  transcript_lines_before_ = line_count(transcript_files(data_dir() / "transcripts"));

  ProgramOptions options{exe};
  options.working_dir = home / "work";
  options.env = own_home_env(setup_.display->name(), home);
  // A non-empty hosts_instead replaces both the mirror and the main host with the same value.
  if (setup_.hosts_instead.empty()) {
    add_model_hosts_env(options.env, setup_.hub->mirror(), setup_.hub->main_host());
  } else {
    add_model_hosts_env(options.env, setup_.hosts_instead, setup_.hosts_instead);
  }
  options.env.insert(options.env.end(),
                     {{"TMPDIR", (home / "tmp").string()},
                      {"WAYLAND_DISPLAY", std::nullopt},
                      // Few threads: the run must keep up on a two-core machine busy with tests.
                      {"VELA_WHISPER_THREADS", "1"},
                      {"VELA_ORT_THREADS", "1"},
                      {"VELA_PREVIEW", std::nullopt}});
  options.env.insert(options.env.end(), setup_.env.begin(), setup_.env.end());
  program_ = std::make_unique<RunningProgram>(options);
  // Captures by reference; it must run on every exit path after the holds, or the hub keeps the
  // prefixes held.
  auto release = [&] {
    for (const auto& prefix : held) setup_.hub->release(prefix);
  };
  if (!program_->ok()) {
    release();
    return stage_failed(Stage::Start, program_->error());
  }
  // The recorder guards itself with window.__e2eEvents, so evaluating it again would add no second
  // set of listeners. It returns the current event count.
  auto recorder = eval(RECORDER);
  release();
  if (!recorder.ok()) {
    return stage_failed(Stage::Start, "the page's recorder did not listen: " + recorder.error());
  }
  return success();
}

Result<bool> Road::finish_guide() {
  // Returns false when the modal is not rendered and true once it has been clicked through (next
  // twice, then finish). The string 'still shown' is not a boolean and so becomes the failure
  // below.
  auto shown = eval(
      "const m = document.getElementById('onboarding-modal');"
      "if (!m || m.getClientRects().length === 0) return false;"
      "for (const id of ['btn-onboarding-next', 'btn-onboarding-next', 'btn-onboarding-finish'])"
      "  document.getElementById(id).click();"
      "await new Promise(r => setTimeout(r, 100));"
      "return m.getClientRects().length === 0 ? true : 'still shown';");
  if (!shown.ok()) return stage_failed(Stage::Start, "the guide: " + shown.error());
  if (!shown.value().is_boolean()) return stage_failed(Stage::Start, "the guide stays open");
  return shown.value().get<bool>();
}

// Polls until the line appears or the program exits. The output is checked again afterwards, so an
// exit without the line counts as a failure. Unlike wait, the limit is not scaled.
Result<> Road::wait_output(Stage stage, const std::string& line, std::chrono::milliseconds limit) {
  const bool seen = eventually(
      [&] {
        return output().find(line) != std::string::npos || program_->wait_exit(0ms).has_value();
      },
      limit);
  if (seen && output().find(line) != std::string::npos) return success();
  return stage_failed(stage, "the program did not print \"" + line + "\"");
}

// Finals always add their id to final_ids_, but only finals with text become sentences. A
// translation answer goes to the first sentence with its id, and an answer for any other id is
// counted as stray. A missing id reads as 0.
void Road::absorb(const PageEvent& e) {
  if (!e.payload.is_object()) return;
  if (e.name == "transcription" && e.payload.value("is_final", false)) {
    const uint64_t id = e.payload.value("id", uint64_t{0});
    final_ids_.push_back(id);
    const std::string text = e.payload.value("text", "");
    if (!text.empty()) sentences_.push_back({id, text, e.payload.value("language", "")});
    return;
  }
  if (e.name != "translation-result" && e.name != "translation-error") return;
  const uint64_t id = e.payload.value("id", uint64_t{0});
  for (auto& s : sentences_) {
    if (s.id != id) continue;
    ++s.answers;
    (e.name == "translation-result" ? s.result : s.error) = e.payload;
    return;
  }
  ++stray_answers_;
}

// Asks only for entries past the ones already held, so each event is read and absorbed once. This
// relies on the page's array only ever growing.
Result<> Road::pull() {
  auto got = eval("return JSON.stringify(window.__e2eEvents.slice(" +
                  std::to_string(events_.size()) + "));");
  if (!got.ok()) return Err{"cannot read the page's events: " + got.error()};
  if (!got.value().is_string()) return Err{"the page's recorder is gone"};
  // Parsing does not throw. Bad JSON gives a discarded value, which fails the array check.
  auto list = ordered_json::parse(got.value().get<std::string>(), nullptr, false);
  if (!list.is_array()) return Err{"the page's events are not a list"};
  for (auto& item : list) {
    PageEvent e{item.value("name", ""),
                item.contains("payload") ? item["payload"] : ordered_json()};
    events_.push_back(e);
    absorb(events_.back());
  }
  return success();
}

// Pulls first, then returns a copy of the whole record since start.
Result<std::vector<PageEvent>> Road::events() {
  if (auto pulled = pull(); !pulled.ok()) return Err{pulled.error()};
  return events_;
}

// Returns the first sentence with this id, or nullptr. The pointer points into sentences_ and is
// invalidated when a pull adds sentences.
const Sentence* Road::sentence(uint64_t id) const {
  for (const auto& s : sentences_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// Each round pulls and then checks done before broken, exit and the deadline, so a result that
// arrived together with an exit still counts. Rounds are 100 ms apart, and the budget is passed
// through scaled.
bool Road::wait(const std::function<bool(const std::vector<PageEvent>&)>& done,
                std::chrono::milliseconds budget, std::string& why,
                const std::function<std::optional<std::string>()>& broken) {
  const auto limit = scaled(budget);
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto pulled = pull(); !pulled.ok()) {
      why = pulled.error();
      return false;
    }
    if (done(events_)) return true;
    if (broken) {
      if (auto reason = broken()) {
        why = *reason;
        return false;
      }
    }
    if (auto status = program_->wait_exit(0ms)) {
      why = "the program ended with status " + std::to_string(*status);
      return false;
    }
    if (Clock::now() > deadline) {
      // Reports the scaled limit in whole seconds, so a 120 s budget scaled twofold reads "240 s".
      why = "nothing came within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
}

// ---------------------------------------------------------------------------------------
// Stage 1. The first-run download

Result<> Road::first_run_download(const fs::path& served) {
  const Stage stage = Stage::FirstRunDownload;
  std::string why;
  // True once any model-switched event has been recorded since start.
  const auto switched = [](const std::vector<PageEvent>& ev) {
    return find_event(ev, [](const PageEvent& e) { return e.name == "model-switched"; }) !=
           std::string::npos;
  };
  // A failed download tells the page nothing; the program says so on standard error.
  const auto failed = [this]() -> std::optional<std::string> {
    const std::string out = output();
    const auto at = out.find("[model] Auto-download error:");
    if (at == std::string::npos) return std::nullopt;
    // Quotes the error line up to its line feed. Without a line feed, npos minus at makes substr
    // take the rest of the output.
    return "the program gave up: " + out.substr(at, out.find('\n', at) - at);
  };
  if (!wait(switched, 120s, why, failed)) {
    return stage_failed(stage, "no \"model-switched\": " + why);
  }
  // Covers all progress events since start, since the download begins with the program.
  const auto progress = named(events_, "model-download-progress");
  const size_t switch_at =
      find_event(events_, [](const PageEvent& e) { return e.name == "model-switched"; });
  std::vector<const PageEvent*> downloading;
  const PageEvent* completed = nullptr;
  // Each progress event must have the full key set and belong to the base model. Every
  // "downloading" event must come before the single "completed" event, and any event after
  // completion, or a second completion, fails.
  for (const auto* e : progress) {
    if (auto keys = expect_keys(
            stage, *e, {"model_id", "downloaded_bytes", "total_bytes", "percent", "status"});
        !keys.ok()) {
      return keys;
    }
    if (e->payload["model_id"] != "base") {
      return stage_failed(stage, "progress for another model: " + e->payload.dump());
    }
    const std::string status = e->payload["status"];
    if (status == "downloading" && completed == nullptr) {
      downloading.push_back(e);
    } else if (status == "completed" && completed == nullptr) {
      completed = e;
    } else {
      return stage_failed(stage, "progress out of order: " + e->payload.dump());
    }
  }
  // The served file's size is the total that every "downloading" event must report.
  const uint64_t size = fs::file_size(served);
  if (downloading.size() < 2) {
    return stage_failed(stage,
                        "only " + std::to_string(downloading.size()) +
                            " \"downloading\" progress events for a body served over seconds");
  }
  uint64_t last_bytes = 0;
  double last_percent = 0;
  // Bytes must rise strictly and percent must never fall or reach 100 before completion. For
  // example, percents 12.5 then 40 pass, but 40 then 40 with the same byte count fails on the
  // bytes.
  for (const auto* e : downloading) {
    const uint64_t bytes = e->payload["downloaded_bytes"];
    const double percent = e->payload["percent"];
    if (bytes <= last_bytes || percent < last_percent || percent > 99.9 ||
        e->payload["total_bytes"] != size) {
      return stage_failed(stage, "progress does not run up to the served length " +
                                     std::to_string(size) + ": " + e->payload.dump());
    }
    last_bytes = bytes;
    last_percent = percent;
  }
  if (completed == nullptr) return stage_failed(stage, "no \"completed\" progress event");
  // Rounds the size down to whole MiB. For example, 150,000,000 bytes gives 143 × 1,048,576 =
  // 149,946,368, which the completed event must report as both downloaded and total, at 100
  // percent.
  const uint64_t whole_mb = size / 1'048'576 * 1'048'576;
  if (completed->payload["percent"] != 100 || completed->payload["downloaded_bytes"] != whole_mb ||
      completed->payload["total_bytes"] != whole_mb) {
    return stage_failed(stage, "the completed event is off: " + completed->payload.dump());
  }
  if (named(events_, "model-switched").size() != 1) {
    return stage_failed(stage, "more than one \"model-switched\" for one download");
  }
  const PageEvent& sw = events_[switch_at];
  if (auto keys = expect_keys(stage, sw, {"model_id", "success"}); !keys.ok()) return keys;
  if (sw.payload["model_id"] != "base" || sw.payload["success"] != true) {
    return stage_failed(stage, "\"model-switched\" says " + sw.payload.dump());
  }
  // events_ is a contiguous vector, so comparing the addresses compares event order.
  if (&sw < completed) return stage_failed(stage, "\"model-switched\" came before completion");

  const fs::path model = models_dir() / "ggml-base.bin";
  if (!same_bytes(model, served)) {
    return stage_failed(stage, model.string() + " is not the file the hub served");
  }
  if (fs::exists(model.string() + ".part")) {
    return stage_failed(stage, "the temporary file ggml-base.bin.part is left behind");
  }
  // Exactly one request for the speech model may reach the hub: finished, with status 200, and on
  // listener 0.
  size_t requests = 0;
  for (const auto& r : setup_.hub->requests()) {
    if (r.path != speech_model_path("ggml-base.bin")) continue;
    ++requests;
    if (r.listener != 0 || r.status != 200 || !r.done) {
      return stage_failed(stage, "the speech model was fetched from listener " +
                                     std::to_string(r.listener) + " with status " +
                                     std::to_string(r.status));
    }
  }
  if (requests != 1) {
    return stage_failed(stage, std::to_string(requests) + " requests for the speech model");
  }

  // The pipeline waited for the model and restarted on it.
  std::string out = output();
  // The waiting line must come before the line saying the model is ready, or the recogniser did
  // not wait for the download.
  const size_t waiting = out.find("[asr] Model 'base' not found yet, waiting for download...");
  const size_t ready = out.find("[model] Successfully ready: " + model.string());
  if (waiting == std::string::npos || ready == std::string::npos || waiting > ready) {
    return stage_failed(stage, "the recogniser did not wait for the download");
  }
  const std::string loading = "[asr] Loading model: " + model.string() + "\n";
  // The loading line is searched from the ready line onwards, and the worker start from the
  // loading line onwards, so only a restart after the download counts. The 30 s limit is not
  // scaled.
  const bool restarted = eventually(
      [&] {
        out = output();
        const size_t load = out.find(loading, ready);
        return load != std::string::npos &&
               out.find("[asr] worker loop started", load) != std::string::npos;
      },
      30s);
  if (!restarted) {
    return stage_failed(stage, "the pipeline did not restart on the downloaded model");
  }

  // What the user saw: the first-use notice, then the progress in the status line, which
  // returns to listening once the model is ready.
  bool notice = false, percent_shown = false;
  // Only events before model-switched count, because the notice and the percentages belong to the
  // download itself.
  for (size_t i = 0; i < switch_at; ++i) {
    const PageEvent& e = events_[i];
    if (e.name == "page:toast" && e.payload == "✦ 首次使用：正在为您自动下载端侧离线语音模型...") {
      notice = true;
    }
    // A status text of the fixed prefix followed by a whole-number percent.
    static const std::regex percent(R"(^下载模型 \d+%$)");
    if (e.name == "page:status" && std::regex_match(e.payload.get<std::string>(), percent)) {
      percent_shown = true;
    }
  }
  if (!notice) return stage_failed(stage, "the page never showed the first-use notice");
  if (!percent_shown) return stage_failed(stage, "the status line never showed the progress");
  // The status line says so once the loaded model is told to the page.
  const auto listening = [](const std::vector<PageEvent>& ev) {
    auto status = named(ev, "page:status");
    return !status.empty() && status.back()->payload == "实时聆听";
  };
  if (!wait(listening, 10s, why)) {
    return stage_failed(stage, "the status line does not return to listening: " + why);
  }
  return success();
}

// ---------------------------------------------------------------------------------------
// Stage 2. The prefetch

Result<> Road::prefetch(const fs::path& served_model_dir) {
  const Stage stage = Stage::Prefetch;
  std::string why;
  // Done once every prefetch pair has at least one "ready" status.
  const auto all_ready = [](const std::vector<PageEvent>& ev) {
    for (const char* pair : PREFETCH_PAIRS) {
      if (find_event(ev, [&](const PageEvent& e) { return is_model_status(e, pair, "ready"); }) ==
          std::string::npos) {
        return false;
      }
    }
    return true;
  };
  // An error status for any pair ends the wait at once.
  const auto failed = [this]() -> std::optional<std::string> {
    for (const auto& e : events_) {
      if (e.name == "translation-models" && e.payload.value("status", "") == "error") {
        return "the download failed: " + e.payload.dump();
      }
    }
    return std::nullopt;
  };
  if (!wait(all_ready, 90s, why, failed)) return stage_failed(stage, why);

  // One after the other, in the fixed order. The first pair's "downloading" is sent from the
  // setup hook, before the page can listen; the others start after their predecessor ended.
  size_t previous_ready = 0;
  bool first = true;
  for (const char* pair : PREFETCH_PAIRS) {
    const std::string p = pair;
    // These are the first "ready" and first "downloading" indices of each pair. wait has
    // guaranteed that a "ready" exists for every pair.
    const size_t ready =
        find_event(events_, [&](const PageEvent& e) { return is_model_status(e, p, "ready"); });
    const size_t downloading = find_event(
        events_, [&](const PageEvent& e) { return is_model_status(e, p, "downloading"); });
    if (ready < previous_ready) return stage_failed(stage, p + " was ready out of order");
    // A later pair's "downloading" must lie between its predecessor's "ready" and its own "ready".
    if (!first &&
        (downloading == std::string::npos || downloading > ready || downloading < previous_ready)) {
      return stage_failed(stage, "no \"downloading\" for " + p +
                                     " between its predecessor and "
                                     "its \"ready\"");
    }
    if (auto keys = expect_keys(stage, events_[ready], {"message", "pair", "status"}); !keys.ok()) {
      return keys;
    }
    if (events_[ready].payload["message"] != "离线翻译模型已就绪") {
      return stage_failed(stage, "ready message: " + events_[ready].payload.dump());
    }
    // For example, "zh-en" puts "zh" and "en" around the arrow in the expected message.
    if (downloading != std::string::npos) {
      const std::string src = p.substr(0, 2), tgt = p.substr(3);
      if (events_[downloading].payload["message"] !=
          "正在下载离线翻译模型 " + src + "→" + tgt + "（约 110MB，仅首次）") {
        return stage_failed(stage, "downloading message: " + events_[downloading].payload.dump());
      }
    }
    previous_ready = ready;
    first = false;
    // Each of the pair's local files must match, byte for byte, the file the hub serves for it.
    for (const auto& f : TRANSLATION_FILES) {
      const fs::path file = models_dir() / ("opus-mt-" + p) / f.local;
      if (!same_bytes(file, served_model_dir / f.local)) {
        return stage_failed(stage, file.string() + " is not the file the hub served");
      }
    }
  }
  // No .part file may remain anywhere under the models folder.
  if (auto parts = part_files(models_dir()); !parts.empty()) {
    return stage_failed(stage, parts.front().string() + " is left behind");
  }
  // The hub saw each pair's four files, in order, pair after pair.
  std::vector<std::string> expected, seen;
  for (const char* pair : PREFETCH_PAIRS) {
    for (const auto& f : TRANSLATION_FILES)
      expected.push_back(translation_model_path(pair, f.remote));
  }
  for (const auto& r : setup_.hub->requests()) {
    // Only requests under the translation-model prefix count. Each must be answered 200 on
    // listener 0.
    if (r.path.rfind("/pelloran/", 0) != 0) continue;
    if (r.status != 200 || r.listener != 0) {
      return stage_failed(stage, r.path + " answered " + std::to_string(r.status) +
                                     " on listener " + std::to_string(r.listener));
    }
    seen.push_back(r.path);
  }
  // Truncating to the expected length ignores later requests, such as the missing pair's download
  // in stage 5. Fewer requests than expected still fail the comparison.
  seen.resize(std::min(seen.size(), expected.size()));
  if (seen != expected) {
    return stage_failed(stage, "the hub saw the files in another order: " + joined(seen));
  }
  return success();
}

// ---------------------------------------------------------------------------------------
// Stages 3 and 4. Speech and its translations

Result<std::vector<uint64_t>> Road::speak(const std::vector<fs::path>& sentences) {
  const Stage stage = Stage::Speech;
  // Pulls first so that the marks taken next separate this call's events, sentences and finals
  // from earlier ones.
  if (auto pulled = pull(); !pulled.ok()) return stage_failed(stage, pulled.error());
  const size_t event_mark = events_.size();
  const size_t sentence_mark = sentences_.size();
  const size_t final_mark = final_ids_.size();
  // Plays each recording in turn, pausing after it so that the recogniser closes the utterance.
  for (const auto& wav : sentences) {
    if (!setup_.pulse->play(wav))
      return stage_failed(stage, "paplay could not play " + wav.string());
    std::this_thread::sleep_for(1000ms);  // the silence that ends the utterance
  }
  // Gives the last level events time to arrive before they are pulled.
  std::this_thread::sleep_for(300ms);
  if (auto pulled = pull(); !pulled.ok()) return stage_failed(stage, pulled.error());
  double loudest = 0;
  const auto levels = named(events_, "mic-volume", event_mark);
  for (const auto* e : levels) {
    if (e->payload.is_number()) loudest = std::max(loudest, e->payload.get<double>());
  }
  if (levels.empty()) {
    return stage_failed(stage,
                        "no \"mic-volume\" event while speech played: the capture stream "
                        "is not running");
  }
  // The microphone is open: the audio libraries printed nothing of their own.
  if (auto noise = audio_library_line(output())) {
    return stage_failed(stage, "an audio library printed \"" + *noise + "\"");
  }
  // At least one level reading since the mark must reach 0.02, or the played speech never reached
  // capture.
  if (loudest < 0.02) {
    return stage_failed(stage, "the input level stayed at " + std::to_string(loudest) + " over " +
                                   std::to_string(levels.size()) + " level events while " +
                                   std::to_string(sentences.size()) +
                                   " sentences played: the speech does not reach the capture "
                                   "thread");
  }
  // Every sentence makes at least one final with text; wait until the recogniser is quiet.
  std::string why;
  size_t last_count = 0;
  auto quiet_since = Clock::now();
  // Tracks when the transcription count last changed, measured at each 100 ms round of wait. It is
  // done once there is at least one text final per played sentence and no new transcription event
  // for 1.5 s.
  const auto settled = [&](const std::vector<PageEvent>& ev) {
    const size_t count = named(ev, "transcription", event_mark).size();
    if (count != last_count) {
      last_count = count;
      quiet_since = Clock::now();
    }
    return sentences_.size() - sentence_mark >= sentences.size() &&
           Clock::now() - quiet_since > 1500ms;
  };
  if (!wait(settled, 60s, why)) {
    return stage_failed(
        stage, std::to_string(sentences.size()) + " sentences played, " +
                   std::to_string(sentences_.size() - sentence_mark) + " finals with text came (" +
                   std::to_string(final_ids_.size() - final_mark) + " finals in all): " + why);
  }
  // Ids: consecutive over the finals, previews under the id of the final that follows.
  for (size_t i = final_mark + 1; i < final_ids_.size(); ++i) {
    if (final_ids_[i] != final_ids_[i - 1] + 1) {
      return stage_failed(stage, "final ids " + std::to_string(final_ids_[i - 1]) + " then " +
                                     std::to_string(final_ids_[i]));
    }
  }
  // Each id may have at most one final, and no preview may come after its final.
  std::set<uint64_t> finalised;
  for (size_t i = event_mark; i < events_.size(); ++i) {
    const PageEvent& e = events_[i];
    if (e.name != "transcription") continue;
    if (auto keys = expect_keys(stage, e, {"id", "text", "language", "is_final"}); !keys.ok()) {
      return Err{keys.error()};
    }
    const uint64_t id = e.payload["id"];
    if (e.payload["is_final"] == true) {
      if (!finalised.insert(id).second) {
        return stage_failed(stage, "two finals for id " + std::to_string(id));
      }
    } else if (finalised.count(id) != 0) {
      return stage_failed(stage, "a preview for id " + std::to_string(id) + " after its final");
    }
  }
  // Returns the ids of this call's finals with text. Because settled waits for at least one per
  // sentence, the list is never empty when sentences were played.
  std::vector<uint64_t> ids;
  for (size_t i = sentence_mark; i < sentences_.size(); ++i) ids.push_back(sentences_[i].id);
  return ids;
}

Result<> Road::wait_translations(const std::vector<uint64_t>& ids) {
  const Stage stage = Stage::Translation;
  std::string why;
  // sentence(id) is never null here, because every id came from speak's sentences.
  const auto answered = [&](const std::vector<PageEvent>&) {
    for (uint64_t id : ids) {
      if (sentence(id)->answers == 0) return false;
    }
    return true;
  };
  if (!wait(answered, 60s, why)) {
    std::string missing;
    for (uint64_t id : ids) {
      if (sentence(id)->answers == 0) missing += " " + std::to_string(id);
    }
    return stage_failed(stage, "no translation event for the finals" + missing + ": " + why);
  }
  std::this_thread::sleep_for(300ms);  // a second answer would come now
  if (auto pulled = pull(); !pulled.ok()) return stage_failed(stage, pulled.error());
  // Strays are counted over the whole run, so one stray from any earlier stage also fails here.
  if (stray_answers_ != 0) {
    return stage_failed(stage, std::to_string(stray_answers_) +
                                   " translation events for ids without a final with text");
  }
  // Exactly one answer per final: a result with the full seven keys, or an error with its two
  // keys.
  for (uint64_t id : ids) {
    const Sentence& s = *sentence(id);
    if (s.answers != 1) {
      return stage_failed(stage, "final " + std::to_string(id) + " got " +
                                     std::to_string(s.answers) + " translation events");
    }
    if (s.result) {
      PageEvent e{"translation-result", *s.result};
      if (auto keys = expect_keys(
              stage, e,
              {"id", "original", "translated", "src_lang", "tgt_lang", "is_final", "same_lang"});
          !keys.ok()) {
        return keys;
      }
    } else {
      PageEvent e{"translation-error", *s.error};
      if (auto keys = expect_keys(stage, e, {"error", "id"}); !keys.ok()) return keys;
    }
  }
  return success();
}

// Every final must have a result that names its own text and language, the given target, is_final
// true and same_lang false, and whose translation is a prefix of the text.
Result<> Road::check_translated(const std::vector<uint64_t>& ids, const std::string& target,
                                Stage stage) {
  for (uint64_t id : ids) {
    const Sentence& s = *sentence(id);
    if (!s.result) {
      return stage_failed(stage, "final " + std::to_string(id) + " failed to translate: " +
                                     (s.error ? s.error->dump() : std::string("no event")));
    }
    const ordered_json& r = *s.result;
    if (r["original"] != s.text || r["src_lang"] != s.language || r["tgt_lang"] != target ||
        r["is_final"] != true || r["same_lang"] != false) {
      return stage_failed(stage, "final " + std::to_string(id) + " (" + s.language + ") \"" +
                                     s.text + "\" became " + r.dump());
    }
    if (!is_copy_of(r["translated"].get<std::string>(), s.text)) {
      return stage_failed(stage, "the copy model's translation of \"" + s.text + "\" is \"" +
                                     r["translated"].get<std::string>() + "\"");
    }
  }
  return success();
}

// ---------------------------------------------------------------------------------------
// Stage 5. A pair without a model

Result<> Road::missing_pair(const std::string& page_value, const std::string& pair,
                            const std::string& target, const fs::path& speech) {
  const Stage stage = Stage::MissingPair;
  // The pair's model must not already be on disk, or the downloading error could not occur.
  if (fs::exists(models_dir() / ("opus-mt-" + pair))) {
    return stage_failed(stage, "the model of " + pair + " is there already");
  }
  // As the user does: pick the target in the page's selector.
  auto picked =
      eval("const s = document.getElementById('tgt-lang-select'); s.value = " + quoted(page_value) +
           "; s.dispatchEvent(new Event('change', {bubbles: true}));"
           "await new Promise(r => setTimeout(r, 300)); return s.value;");
  if (!picked.ok() || picked.value() != page_value) {
    return stage_failed(stage, "the target selector did not take " + page_value);
  }
  auto first = speak({speech});
  if (!first.ok()) return Err{first.error()};
  if (auto answered = wait_translations(first.value()); !answered.ok()) return answered;
  // front() is safe because speak returns at least one id. wait_translations has ensured one
  // answer, so either error or result is set for the message.
  const Sentence& failed = *sentence(first.value().front());
  if (!failed.error || failed.error->value("error", "") != MODEL_DOWNLOADING_ERROR) {
    return stage_failed(stage,
                        "the first sentence after the switch did not fail with the "
                        "engine's text: " +
                            (failed.error ? failed.error->dump() : failed.result->dump()));
  }
  std::string why;
  // Done once the pair reports "ready". An "error" status for the pair ends the wait early.
  const auto ready = [&](const std::vector<PageEvent>& ev) {
    return find_event(ev, [&](const PageEvent& e) { return is_model_status(e, pair, "ready"); }) !=
           std::string::npos;
  };
  const auto failed_download = [&]() -> std::optional<std::string> {
    const size_t at =
        find_event(events_, [&](const PageEvent& e) { return is_model_status(e, pair, "error"); });
    if (at == std::string::npos) return std::nullopt;
    return "the download failed: " + events_[at].payload.dump();
  };
  if (!wait(ready, 60s, why, failed_download)) {
    return stage_failed(stage, "no \"ready\" for " + pair + ": " + why);
  }
  const size_t downloading = find_event(
      events_, [&](const PageEvent& e) { return is_model_status(e, pair, "downloading"); });
  const size_t ready_at =
      find_event(events_, [&](const PageEvent& e) { return is_model_status(e, pair, "ready"); });
  // The pair's first "downloading" must come before its first "ready".
  if (downloading == std::string::npos || downloading > ready_at) {
    return stage_failed(stage, "no \"downloading\" before the model of " + pair + " was ready");
  }
  const std::string src = pair.substr(0, 2), tgt = pair.substr(3);
  // Both toasts, the download notice and the ready notice, must appear somewhere in the record
  // since start.
  for (const std::string& toast :
       {"⬇ 正在下载离线翻译模型 " + src + "→" + tgt + "（约 110MB，仅首次）",
        std::string("✓ 离线翻译模型已就绪")}) {
    if (find_event(events_, [&](const PageEvent& e) {
          return e.name == "page:toast" && e.payload == toast;
        }) == std::string::npos) {
      return stage_failed(stage, "the page never showed \"" + toast + "\"");
    }
  }
  // With the model in place, the same speech must now translate into the target.
  auto second = speak({speech});
  if (!second.ok()) return Err{second.error()};
  if (auto answered = wait_translations(second.value()); !answered.ok()) return answered;
  return check_translated(second.value(), target, stage);
}

// ---------------------------------------------------------------------------------------
// Stage 6. The transcript

Result<> Road::transcript() {
  const Stage stage = Stage::Transcript;
  const fs::path dir = data_dir() / "transcripts";
  // Yesterday's name is also accepted, so that a run crossing midnight still passes. 86400 seconds
  // is one day back.
  const std::time_t now = std::time(nullptr);
  const std::set<std::string> days = {"transcript-" + local_date(now) + ".txt",
                                      "transcript-" + local_date(now - 86400) + ".txt"};
  const std::vector<fs::path> files = transcript_files(dir);
  if (files.empty()) return stage_failed(stage, "no file in " + dir.string());
  // at is the line's index over all files taken in sorted order. It is compared with the baseline
  // and with the other lines' positions.
  struct Line {
    size_t at;
    std::string language;
    std::string text;
  };
  std::map<uint64_t, std::vector<Line>> recognised, translated;
  // Recognition lines read "[hh:mm:ss] #id (language) text". Translation lines have an arrow and a
  // space before the language.
  static const std::regex recognition(R"(^\[\d\d:\d\d:\d\d\] #(\d+) \(([^)]*)\) (.*)$)");
  static const std::regex translation(R"(^\[\d\d:\d\d:\d\d\] #(\d+) → \(([^)]*)\) (.*)$)");
  size_t at = 0;
  for (const auto& file : files) {
    if (days.count(file.filename().string()) == 0) {
      return stage_failed(stage, "unexpected file " + file.string());
    }
    const std::string content = read_file(file);
    if (!content.empty() && content.back() != '\n') {
      return stage_failed(stage, file.string() + " does not end with a line feed");
    }
    std::istringstream lines(content);
    // at advances for skipped lines too, so the baseline taken in start lines up with this count.
    for (std::string line; std::getline(lines, line); ++at) {
      if (at < transcript_lines_before_) continue;
      std::smatch m;
      if (std::regex_match(line, m, translation)) {
        translated[std::stoull(m[1])].push_back({at, m[2], m[3]});
      } else if (std::regex_match(line, m, recognition)) {
        recognised[std::stoull(m[1])].push_back({at, m[2], m[3]});
      } else {
        return stage_failed(stage, "a line of neither format: " + line);
      }
    }
  }
  // Each sentence needs exactly one recognition line with its language and text. A translated
  // sentence (a result with same_lang false) also needs exactly one translation line, with its
  // target and translation, placed after the recognition line. Any other sentence must have none.
  size_t translations = 0;
  for (const auto& s : sentences_) {
    const auto& r = recognised[s.id];
    if (r.size() != 1 || r[0].language != s.language || r[0].text != s.text) {
      return stage_failed(stage, std::to_string(r.size()) + " recognition lines for final " +
                                     std::to_string(s.id) + " (" + s.language + ") " + s.text);
    }
    const auto& t = translated[s.id];
    if (s.result && s.result->value("same_lang", false) == false) {
      ++translations;
      if (t.size() != 1 || t[0].language != s.result->value("tgt_lang", "") ||
          t[0].text != s.result->value("translated", "") || t[0].at < r[0].at) {
        return stage_failed(stage, std::to_string(t.size()) + " translation lines for final " +
                                       std::to_string(s.id) + ", whose translation is " +
                                       s.result->dump());
      }
    } else if (!t.empty()) {
      return stage_failed(stage, "a translation line for final " + std::to_string(s.id) +
                                     ", which was not translated");
    }
  }
  size_t recognition_lines = 0, translation_lines = 0;
  for (const auto& [id, r] : recognised) recognition_lines += r.size();
  for (const auto& [id, t] : translated) translation_lines += t.size();
  // Comparing the totals also catches lines for ids that have no sentence. The operator[] lookups
  // above add only empty entries, which add nothing to these sums.
  if (recognition_lines != sentences_.size() || translation_lines != translations) {
    return stage_failed(stage, std::to_string(recognition_lines) + " recognition and " +
                                   std::to_string(translation_lines) + " translation lines for " +
                                   std::to_string(sentences_.size()) + " finals and " +
                                   std::to_string(translations) + " translations");
  }
  return success();
}

// ---------------------------------------------------------------------------------------
// Stage 7. The page

Result<> Road::page(const std::string& screenshot_name) {
  const Stage stage = Stage::Page;
  // Reads both streams' sentence spans (interim originals excluded), the placeholder, the two
  // language tags, the status, the current model and the model badge as one JSON string.
  auto dom = eval(R"JS(
    const spans = (sel) => Array.from(document.querySelectorAll(sel)).map(
        (s) => ({text: s.textContent, cls: s.className}));
    const text = (id) => document.getElementById(id)?.textContent ?? null;
    return JSON.stringify({
      orig: spans("#orig-stream-text > span.sub-sentence:not(.interim-stream)"),
      trans: spans("#trans-stream-text > span.sub-sentence"),
      placeholders: !!document.getElementById("orig-placeholder"),
      origTag: text("original-tag"), transTag: text("translated-tag"),
      status: text("status-tip"), model: text("val-current-model"),
      badge: text("badge-model-base")});
  )JS");
  if (!dom.ok() || !dom.value().is_string()) {
    return stage_failed(stage,
                        "cannot read the page: " + (dom.ok() ? dom.value().dump() : dom.error()));
  }
  const auto view = nlohmann::json::parse(dom.value().get<std::string>());
  const auto& orig = view["orig"];
  const auto& trans = view["trans"];
  // Each stream must hold one span per sentence of the whole run, in the same order.
  if (orig.size() != sentences_.size() || trans.size() != sentences_.size()) {
    return stage_failed(stage, "the streams hold " + std::to_string(orig.size()) + " and " +
                                   std::to_string(trans.size()) + " sentences, not " +
                                   std::to_string(sentences_.size()) + ": " + view.dump());
  }
  for (size_t i = 0; i < sentences_.size(); ++i) {
    const Sentence& s = sentences_[i];
    // Only the last span is marked "latest"; every earlier one is marked "history".
    const std::string latest = i + 1 == sentences_.size() ? "latest" : "history";
    if (orig[i]["text"] != s.text || orig[i]["cls"] != "sub-sentence " + latest) {
      return stage_failed(stage, "original " + std::to_string(i) + " reads " + orig[i].dump() +
                                     " for \"" + s.text + "\"");
    }
    // A sentence whose translation failed must show the fixed unavailable text in place of a
    // translation.
    const std::string expected =
        s.result ? s.result->value("translated", "") : std::string("（翻译暂不可用）");
    if (trans[i]["text"] != expected || trans[i]["cls"] != "sub-sentence trans " + latest) {
      return stage_failed(stage, "translation " + std::to_string(i) + " reads " + trans[i].dump() +
                                     ", not \"" + expected + "\"");
    }
  }
  if (view["placeholders"] == true) return stage_failed(stage, "the placeholders still show");
  const Sentence& last = sentences_.back();
  // The original tag is checked only when the last sentence was English.
  if (last.language == "en" && view["origTag"] != "听·英") {
    return stage_failed(stage, "the original tag reads " + view["origTag"].dump());
  }
  std::string last_target;
  // The translated tag follows the target of the last sentence that was translated. Only the two
  // targets in the map are checked.
  for (const auto& s : sentences_) {
    if (s.result) last_target = s.result->value("tgt_lang", "");
  }
  const std::map<std::string, std::string> short_names = {{"zho_Hans", "中"}, {"fra_Latn", "法"}};
  if (short_names.count(last_target) && view["transTag"] != "译·" + short_names.at(last_target)) {
    return stage_failed(stage, "the translated tag reads " + view["transTag"].dump());
  }
  if (view["status"] != "实时聆听" || view["badge"] != "使用中" || view["model"] != "Whisper") {
    return stage_failed(stage, "status, model badge and current model read " +
                                   view["status"].dump() + ", " + view["badge"].dump() + ", " +
                                   view["model"].dump());
  }
  return screenshot(screenshot_name);
}

Result<> Road::screenshot(const std::string& name) {
  const Stage stage = Stage::Page;
  (void)eval(SETTLE_PAGE_SCRIPT);
  // The window must be mapped and viewable, or there is nothing on screen to capture.
  auto g = x_window_geometry(setup_.display->name(), program_->xid());
  if (!g.ok() || !g.value().viewable) return stage_failed(stage, "the window is not on screen");
  const fs::path file = screenshot_dir() / ("window-" + name + ".png");
  auto drawn = capture_window(setup_.display->name(), g.value(), file);
  if (!drawn.ok()) return stage_failed(stage, drawn.error());
  return success();
}

// ---------------------------------------------------------------------------------------
// Stage 8. Closing

Result<> Road::close() {
  const Stage stage = Stage::Close;
  // Clicked after the answer, so that the hook's reply does not race the window's end; a
  // connection closed by the program's end is no failure.
  auto clicked =
      eval("setTimeout(() => document.getElementById('btn-close').click(), 200); return null;");
  // An error mentioning the connection is tolerated, because the program may end before the hook
  // replies.
  if (!clicked.ok() && clicked.error().find("connection") == std::string::npos) {
    return stage_failed(stage, "cannot click the close button: " + clicked.error());
  }
  const auto asked = Clock::now();
  // The wait for exit gets a scaled 15 s, while a clean close must take no more than a scaled 5 s
  // from the click request.
  const auto end_limit = scaled(15s);
  auto status = program_->wait_exit(end_limit);
  if (!status) {
    return stage_failed(stage, "the process still runs " + std::to_string(end_limit.count()) +
                                   " ms after the close button");
  }
  if (*status != 0)
    return stage_failed(stage, "the process ended with status " + std::to_string(*status));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  if (took > scaled(5s)) {
    return stage_failed(stage, "the process took " + std::to_string(took.count()) + " ms to end");
  }
  // No .part file may remain anywhere under the home once the program has ended.
  if (auto parts = part_files(setup_.home); !parts.empty()) {
    return stage_failed(stage, parts.front().string() + " is left behind");
  }
  // The log file: the program's lines, without the sentences.
  const fs::path log = setup_.home / "tmp" / "sonterra.log";
  const std::string text = fs::exists(log) ? read_file(log) : std::string();
  if (text.find("[asr] worker loop started") == std::string::npos) {
    return stage_failed(stage, "the log file " + log.string() + " lacks the recogniser's lines");
  }
  // These markers would mean recognised or translated sentences reached the log file.
  for (const char* kept_off : {"Final id=", "preview id=", "[translate] id="}) {
    if (text.find(kept_off) != std::string::npos) {
      return stage_failed(stage, std::string("the log file holds a \"") + kept_off + "\" line");
    }
  }
  return success();
}

}  // namespace velamor::testing
