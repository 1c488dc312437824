// What the page's status line needs to know of the program's hearing, as each owner last told
// it: the microphone (the capture thread), the speech model (the recognition worker) and the
// transcript (the transcript files). A change is stored and sent to the page at once; a page
// that loads later asks for the whole record. Telling the status that is already stored sends
// nothing.
//
// Thread-safety: every function is safe from any thread. The record's lock is held for one
// store and the event that tells it (the shell's emit queues the event and never waits for the
// page), so that the page sees the changes of one condition in the order they were stored.
#pragma once

#include <string>

#include "core/app_handle.h"

namespace velamor {

// One condition: its status ("" until its owner has told one) and the text for the user.
struct ListeningCondition {
  std::string status;
  std::string message;
  bool operator==(const ListeningCondition&) const = default;
};

// "microphone-status": "missing" (no stream could be opened at the start of a run), "lost" (a
// running stream went away) or "restored" (a stream is open again).
void tell_microphone_status(const AppHandlePtr& app, const std::string& status,
                            const std::string& message);
// "speech-model-status": "missing" or "damaged" (no usable model file; the worker waits for
// one), "loading" (a model file is being loaded) or "ready" (a model is in use).
void tell_speech_model_status(const AppHandlePtr& app, const std::string& status,
                              const std::string& message);
// "transcript-error": "lost" (lines cannot be saved) or "restored" (a line was saved again).
void tell_transcript_status(const AppHandlePtr& app, const std::string& status,
                            const std::string& message);

ListeningCondition microphone_condition();
ListeningCondition speech_model_condition();
ListeningCondition transcript_condition();

// The whole record for the page: {"microphone", "speech_model", "transcript"}, each
// {"message", "status"} (keys sorted).
std::string listening_status_json();

// Forgets every condition, as at the start of the process (for tests).
void forget_listening_status();

}  // namespace velamor
