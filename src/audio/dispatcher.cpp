/*
 * Turns each translation request from the channel into a job run through the backend's spawn. Each
 * job translates the text, or keeps it when both languages count as the same, and logs the outcome
 * with its latency. It then appends a transcript line for real translations and emits a result or
 * an error event. The default backend binds the shared language check, the offline engine and the
 * blocking pool, while the _with variants accept any backend with those three parts.
 */
#include "audio/dispatcher.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "audio/transcripts.h"
#include "core/log.h"
#include "core/page_events.h"
#include "runtime/runtime.h"
#include "translate/languages.h"
#include "translate/translate.h"

namespace velamor {

TranslationBackend default_translation_backend() {
  return TranslationBackend{
      .is_same_language = [](const std::string& src,
                             const std::string& tgt) { return is_same_language(src, tgt); },
      .translate = [](const std::string& text, const std::string& src,
                      const std::string& tgt) { return translate_offline(text, src, tgt); },
      .spawn = [](Job job) { spawn_blocking(std::move(job)); },
  };
}

namespace {

// Milliseconds since `started` on the steady clock, or 0 when the clock reads earlier than
// `started`, so the log never shows a negative count.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  const auto now = std::chrono::steady_clock::now();
  if (now < started) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
}

// With a null handle nothing is sent, but the job still logs and writes its transcript line.
void emit(const AppHandlePtr& app, const char* name, const std::string& payload) {
  if (app) app->emit(name, payload);
}

}  // namespace

void translate_segment_job_with(const TranslationRequest& request, const AppHandlePtr& app,
                                const TranslationBackend& backend) {
  const auto started = std::chrono::steady_clock::now();
  const bool same = backend.is_same_language(request.src_lang, request.tgt_lang);
  // A same-language request skips the engine and succeeds with the original text; `same` then also
  // decides the transcript line and the event's flag.
  Result<std::string> translated =
      same ? Result<std::string>(request.text)
           : backend.translate(request.text, request.src_lang, request.tgt_lang);

  // On failure the job ends after reporting, with no latency line, no transcript line and no
  // result event.
  if (!translated.ok()) {
    log_sentence_line(fmt::format("[translate] id={} FAILED: {}", request.id, translated.error()));
    print_line(stderr, "[translate] Translation error: " + translated.error());
    emit(app, TRANSLATION_ERROR_EVENT, translation_error_payload(translated.error(), request.id));
    return;
  }

  const std::string& text = translated.value();
  log_sentence_line(fmt::format("[translate] id={} {}->{} same={} {}ms: {}", request.id,
                                request.src_lang, request.tgt_lang, same, elapsed_ms(started),
                                text));
  // elapsed_ms is read a second time here, so this figure can be slightly later than the one in
  // the sentence log line.
  log_line(fmt::format("[lat] translate {}ms same={}", elapsed_ms(started), same));
  // Only text that went through the engine gets a transcript line, stamped with the local clock
  // time and the target language.
  if (!same) {
    append_transcript_line(
        translation_line(local_clock_time(), request.id, request.tgt_lang, text));
  }
  emit(app, TRANSLATION_RESULT_EVENT,
       translation_result_payload(request.id, request.text, text, request.src_lang,
                                  request.tgt_lang, same));
}

void translate_segment_job(const TranslationRequest& request, const AppHandlePtr& app) {
  translate_segment_job_with(request, app, default_translation_backend());
}

void run_translation_dispatcher_with(AppHandlePtr app, Receiver<TranslationRequest> requests,
                                     TranslationBackend backend) {
  // The loop ends once recv gives nothing back, and only then does the dispatcher return.
  while (auto request = requests.recv()) {
    // The job takes the request by move and copies of the app handle and the whole backend, so it
    // owns all it uses after the loop moves on or the dispatcher returns.
    backend.spawn([request = std::move(*request), app, backend]() {
      translate_segment_job_with(request, app, backend);
    });
  }
}

void run_translation_dispatcher(AppHandlePtr app, Receiver<TranslationRequest> requests) {
  run_translation_dispatcher_with(std::move(app), std::move(requests),
                                  default_translation_backend());
}

}  // namespace velamor
