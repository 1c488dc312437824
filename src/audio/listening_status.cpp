/*
 * Holds the three last-told conditions in one process-wide record behind a mutex. Each tell
 * function stores its condition and emits its event only on a change. The getters copy one
 * condition, and listening_status_json takes all three under the lock before building the text.
 */
#include "audio/listening_status.h"

#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/log.h"
#include "core/page_events.h"

namespace velamor {
namespace {

struct Record {
  std::mutex mutex;
  ListeningCondition microphone;    // guarded by mutex
  ListeningCondition speech_model;  // guarded by mutex
  ListeningCondition transcript;    // guarded by mutex
};

// Never destroyed: a detached worker may still tell something while the process exits.
Record& record() {
  static auto* r = new Record();
  return *r;
}

// `condition` is a pointer to member that picks which of the record's three fields to compare and
// replace, so all three public tell functions share this one path.
void tell(ListeningCondition Record::*condition, const char* event, const AppHandlePtr& app,
          const std::string& status, const std::string& message) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  ListeningCondition next{status, message};
  // An equal status and message store and send nothing; the same status with a new message counts
  // as a change and is sent.
  if (r.*condition == next) return;
  r.*condition = std::move(next);
  // The change is stored even without a handle, so a page that loads later still gets it from
  // listening_status_json.
  if (!app) return;
  // An emit failure is logged, not thrown, and the new condition stays stored, so telling the same
  // status again will not resend it.
  try {
    app->emit(event, listening_condition_payload(status, message));
  } catch (const std::exception& e) {
    print_line(stderr, std::string("[audio] Failed to emit ") + event + " event: " + e.what());
  }
}

ListeningCondition copy(ListeningCondition Record::*condition) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  return r.*condition;
}

}  // namespace

void tell_microphone_status(const AppHandlePtr& app, const std::string& status,
                            const std::string& message) {
  tell(&Record::microphone, MICROPHONE_STATUS_EVENT, app, status, message);
}

void tell_speech_model_status(const AppHandlePtr& app, const std::string& status,
                              const std::string& message) {
  tell(&Record::speech_model, SPEECH_MODEL_STATUS_EVENT, app, status, message);
}

void tell_transcript_status(const AppHandlePtr& app, const std::string& status,
                            const std::string& message) {
  tell(&Record::transcript, TRANSCRIPT_ERROR_EVENT, app, status, message);
}

ListeningCondition microphone_condition() { return copy(&Record::microphone); }
ListeningCondition speech_model_condition() { return copy(&Record::speech_model); }
ListeningCondition transcript_condition() { return copy(&Record::transcript); }

std::string listening_status_json() {
  const auto part = [](const ListeningCondition& c) {
    return nlohmann::json{{"message", c.message}, {"status", c.status}};
  };
  Record& r = record();
  nlohmann::json payload;
  {
    std::lock_guard lock(r.mutex);
    payload = {{"microphone", part(r.microphone)},
               {"speech_model", part(r.speech_model)},
               {"transcript", part(r.transcript)}};
  }
  return json_text(payload);
}

void forget_listening_status() {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  r.microphone = {};
  r.speech_model = {};
  r.transcript = {};
}

}  // namespace velamor
