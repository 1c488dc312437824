// The bridge on the GTK side: scripts to the page (answers to one page load, events to every
// view, held until the page listens), the page's messages and calls, and window drags.
#include <nlohmann/json.hpp>

#include <atomic>

#include "core/log.h"
#include "shell/main_thread.h"
#include "shell/navigation_policy.h"
#include "shell/shell_core.h"
#include "shell/shell_handles.h"

namespace velamor::gtk_shell {

namespace {

// Settles one page call with a script for the page load that made it. The weak pointer turns an
// answer that comes after the core is gone into nothing, and the view index with the generation
// lets flush_out drop a stale answer: a call made at generation 3 whose view has since loaded a
// new page (generation 4) is never evaluated.
class BridgeResponder final : public CommandResponder {
 public:
  BridgeResponder(std::weak_ptr<ShellCore> core, size_t view, uint64_t generation, uint64_t id,
                  std::string command)
      : core_(std::move(core)),
        view_(view),
        generation_(generation),
        id_(id),
        command_(std::move(command)) {}
  // A call dropped without an answer still settles the page's promise.
  ~BridgeResponder() override {
    // Covers a handler that keeps or drops the call without answering: once the last owner lets
    // go, the page's promise is rejected rather than left pending.
    if (!answered_.load()) reject("command " + command_ + " ended without an answer");
  }

  void resolve(std::string result_json) override {
    // exchange makes the first of resolve, reject and the destructor win, even when they race on
    // different threads; every later one returns here.
    if (answered_.exchange(true)) return;
    auto core = core_.lock();
    if (!core) return;
    // accept only checks the text, so malformed JSON from a handler becomes a rejection instead of
    // being pasted into the resolve script.
    if (nlohmann::json::accept(result_json)) {
      core->post_answer(view_, generation_, resolve_script(id_, result_json));
    } else {
      core->post_answer(view_, generation_,
                        reject_script(id_, "the command answered with invalid JSON"));
    }
  }

  void reject(std::string error_text) override {
    if (answered_.exchange(true)) return;
    if (auto core = core_.lock()) {
      core->post_answer(view_, generation_, reject_script(id_, error_text));
    }
  }

 private:
  std::weak_ptr<ShellCore> core_;
  size_t view_;
  uint64_t generation_;
  uint64_t id_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

// Fire and forget: no cancellable and no callback, so the script's result and any error it throws
// are never seen here.
void evaluate(ViewEntry& e, const std::string& script) {
  webkit_web_view_evaluate_javascript(e.view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Keeps the latest HELD_PER_EVENT events of a name for a page that does not listen yet.
void hold(ViewEntry& e, const std::string& event, const std::string& script) {
  // Caps what a page that never listens can pile up: at most 64 held scripts per event name, other
  // names unaffected.
  constexpr size_t HELD_PER_EVENT = 64;
  size_t same = 0;
  for (const auto& [name, _] : e.held) same += name == event ? 1 : 0;
  // With 64 of this name already held, the oldest one (the first in deque order) is erased before
  // the new one is appended; a 65th "progress" event drops the first "progress" held.
  if (same >= HELD_PER_EVENT) {
    for (auto it = e.held.begin(); it != e.held.end(); ++it) {
      if (it->first == event) {
        e.held.erase(it);
        break;
      }
    }
  }
  e.held.emplace_back(event, script);
}

// The page now listens to `event`: what was held for it arrives first, in order.
void on_listen(ViewEntry& e, const std::string& event) {
  // Only the first listen to a name replays anything; after that flush_out evaluates the name's
  // events directly, so nothing more is held for it.
  if (!e.listened.insert(event).second) return;
  // Held items of other events are moved into a new deque, which keeps their order.
  std::deque<std::pair<std::string, std::string>> rest;
  for (auto& [name, script] : e.held) {
    if (name == event) {
      evaluate(e, script);
    } else {
      rest.emplace_back(std::move(name), std::move(script));
    }
  }
  e.held.swap(rest);
}

// Starts the window move from the press that press_cb recorded, not from the pointer's position
// now.
void on_drag(ViewEntry& entry) {
  if (entry.window == nullptr) return;
  // A quick click may have ended before the message arrived; a move started then would follow
  // the pointer with no button held.
  if ((pointer_buttons(entry.window, nullptr, nullptr) & GDK_BUTTON1_MASK) == 0) return;
  // With no press recorded, button 0 becomes button 1.
  const LastPress& p = entry.press;
  gtk_window_begin_move_drag(entry.window, p.button ? static_cast<gint>(p.button) : 1,
                             static_cast<gint>(p.x_root), static_cast<gint>(p.y_root), p.time);
}

void toggle_maximize(ViewEntry& entry) {
  if (entry.window == nullptr) return;
  if (gtk_window_is_maximized(entry.window)) {
    gtk_window_unmaximize(entry.window);
  } else {
    gtk_window_maximize(entry.window);
  }
}

// Non-string messages are dropped. Any exception from on_message is logged here, so it ends at
// this line instead of leaving the signal callback.
void message_cb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer e) {
  auto* entry = static_cast<ViewEntry*>(e);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  GText text(jsc_value_to_string(value));
  std::string message = text ? text.get() : "";
  try {
    entry->core->on_message(*entry, message);
  } catch (const std::exception& ex) {
    log_line(std::string("[ui] bridge message failed: ") + ex.what());
  }
}

// Returning FALSE lets the press go on to the web view; only its button, root position and time
// are kept for a later drag.
gboolean press_cb(GtkWidget*, GdkEventButton* event, gpointer e) {
  auto* entry = static_cast<ViewEntry*>(e);
  entry->press = {event->button, event->x_root, event->y_root, event->time};
  return FALSE;
}

}  // namespace

// Answers are bound to one view index and page-load generation and are never broadcast.
void ShellCore::post_answer(size_t view, uint64_t generation, std::string script) {
  queue_out({view, generation, std::move(script), false, {}});
}

void ShellCore::post_event(const std::string& name, const std::string& payload_json) {
  // Events go to every view; the 0 view and generation are ignored because broadcast is set.
  queue_out({0, 0, event_script(name, payload_json), true, name});
}

// Callable from any thread. Only the item that finds no flush pending schedules one dispatch, and
// later items ride on it; the weak pointer makes a flush that runs after the core is gone do
// nothing.
void ShellCore::queue_out(Outgoing item) {
  bool schedule = false;
  {
    std::lock_guard lock(out_mutex_);
    outbox_.push_back(std::move(item));
    if (!flush_scheduled_) flush_scheduled_ = schedule = true;
  }
  if (schedule) {
    dispatch([weak = weak_from_this()] {
      if (auto core = weak.lock()) core->flush_out();
    });
  }
}

// Takes the whole outbox under the lock and evaluates without it. Clearing flush_scheduled_ in
// that same lock means an item queued after the swap schedules a new flush instead of being
// stranded.
void ShellCore::flush_out() {
  std::deque<Outgoing> items;
  {
    std::lock_guard lock(out_mutex_);
    items.swap(outbox_);
    flush_scheduled_ = false;
  }
  for (auto& item : items) {
    for (auto& e : entries_) {
      // Closed windows have a null view and are skipped.
      if (e->view == nullptr) continue;
      if (!item.broadcast && (e->index != item.view || e->generation != item.generation)) {
        continue;
      }
      // An event the page has no listener for yet is held when is_held_until_listened says so,
      // otherwise evaluated anyway.
      if (!item.event.empty() && is_held_until_listened(item.event) &&
          !e->listened.contains(item.event)) {
        hold(*e, item.event, item.script);
        continue;
      }
      evaluate(*e, item.script);
    }
  }
}

// The entry pointer handed to the signal stays valid because entries are never freed. The bridge
// script goes into the top frame at document start, so it is in place before the page's own
// scripts run.
GObjectPtr<WebKitUserContentManager> ShellCore::bridge_content(ViewEntry& entry) {
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  const std::string signal = std::string("script-message-received::") + BRIDGE_HANDLER_NAME;
  g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(message_cb), &entry);
  webkit_user_content_manager_register_script_message_handler(content.get(), BRIDGE_HANDLER_NAME);
  GOwned<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), script.get());
  return content;
}

void ShellCore::watch_presses(ViewEntry& entry, GtkWidget* view) {
  g_signal_connect(view, "button-press-event", G_CALLBACK(press_cb), &entry);
}

// Messages are refused unless the view currently shows an embedded page, so a page reached some
// other way cannot use the bridge. The window rules gate drag and maximise here; commands are
// gated in on_invoke.
void ShellCore::on_message(ViewEntry& entry, const std::string& text) {
  if (entry.view == nullptr) return;
  const char* uri = webkit_web_view_get_uri(entry.view);
  if (uri == nullptr || !is_embedded_uri(uri)) {
    log_line(std::string("[ui] refused a bridge message from ") + (uri ? uri : "(no page)"));
    return;
  }
  auto message = parse_page_message(text);
  if (!message.ok()) {
    log_line("[ui] bad bridge message: " + message.error());
    return;
  }
  switch (message->kind) {
    case PageMessage::Kind::Invoke:
      on_invoke(entry, std::move(message).value());
      break;
    case PageMessage::Kind::Drag:
      if (entry.rules.drag_region) on_drag(entry);
      break;
    case PageMessage::Kind::Listen:
      on_listen(entry, message->name);
      break;
    case PageMessage::Kind::ToggleMaximize:
      if (entry.rules.drag_region) toggle_maximize(entry);
      break;
  }
}

// The responder exists before any check, so a refused call, a throwing handler and a handler that
// returns false all settle the page's promise.
void ShellCore::on_invoke(ViewEntry& entry, PageMessage message) {
  auto responder = std::make_shared<BridgeResponder>(weak_from_this(), entry.index,
                                                     entry.generation, message.id, message.name);
  if (!entry.rules.program_commands || !handler_) {
    responder->reject(command_not_found_error(message.name));
    return;
  }
  CommandCall call{std::move(message.name), std::move(message.payload), app_,
                   std::make_shared<GtkWindowHandle>(weak_from_this(), entry.index), responder};
  // The handler runs on the command thread, one call after another; an exception becomes a
  // rejection, and false means no handler took the command.
  commands_.post([this, call = std::move(call), responder]() mutable {
    std::string name = call.name;
    bool handled = false;
    try {
      handled = handler_(call);
    } catch (const std::exception& e) {
      responder->reject("command " + name + " failed: " + e.what());
      return;
    } catch (...) {
      responder->reject("command " + name + " failed");
      return;
    }
    if (!handled) responder->reject(command_not_found_error(name));
  });
}

}  // namespace velamor::gtk_shell
