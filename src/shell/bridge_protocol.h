// The page side of the bridge and the messages that cross it. Pure; safe from any thread.
//
// The injected script defines window.__VELAMOR__ with invoke(name, args) and listen(name,
// handler). It posts JSON texts to the script message handler BRIDGE_HANDLER_NAME:
//   {"kind":"invoke","id":<n>,"name":"<command>","payload":"<args as JSON text>"}
//   {"kind":"drag"}             a left press directly on a data-drag-region element
//   {"kind":"toggle_maximize"}  the second press of a double click on one
//   {"kind":"listen","name":"<event>"}  the page's first listener for an event
// Answers and events come back as scripts built by resolve_script, reject_script and
// event_script.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace velamor {

inline constexpr const char* BRIDGE_HANDLER_NAME = "velamor";

// The script injected at document start into the top frame of every page.
const std::string& bridge_script();

struct PageMessage {
  enum class Kind { Invoke, Drag, ToggleMaximize, Listen };
  Kind kind = Kind::Invoke;
  uint64_t id = 0;      // Invoke only
  std::string name;     // Invoke: the command name; Listen: the event name
  std::string payload;  // Invoke only: the argument object as JSON text
};

// Reads one message posted by the bridge script; an error text for anything else.
Result<PageMessage> parse_page_message(const std::string& text);

// Settles the page's promise `id`: resolved with the JSON value `json`, or rejected with the
// text `error`.
std::string resolve_script(uint64_t id, const std::string& json);
std::string reject_script(uint64_t id, const std::string& error);

// Whether an event that a page does not listen to yet is held for it (and handed over when it
// starts listening) instead of being dropped: the model store's status events, which may come
// before the page has started (a failed first download, a damaged model file).
bool is_held_until_listened(const std::string& event);

// Hands the event `name` with the JSON payload to the page's listeners.
std::string event_script(const std::string& name, const std::string& payload_json);

// A JavaScript string literal holding `text` (ASCII only, so U+2028 and friends are escaped;
// invalid UTF-8 is replaced, never an error).
std::string js_string_literal(const std::string& text);

}  // namespace velamor
