/*
 * Holds both ends of the page-native bridge: the script injected into the page, the parser for
 * what the page posts, and the scripts the native side runs to answer calls and deliver events. An
 * invoke carries a numeric id and an already stringified payload; answers return through __settle
 * by id, events through __deliver by name, each value as a string the page parses with JSON.parse.
 */
#include "shell/bridge_protocol.h"

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/page_events.h"

namespace velamor {

// The script returns early when window.__VELAMOR__ exists, so a second injection does nothing.
// invoke keeps each promise in pending under an id counting from 1 until settle removes it; listen
// posts a listen message only for an event name's first handler, and unlisten drops the name once
// no handler remains. A left press on an element carrying data-drag-region posts drag, or
// toggle_maximize on a double click.
const std::string& bridge_script() {
  // Kept in one frozen, non-writable object so that page code cannot replace the bridge by
  // accident; the two internal entry points are what the native side calls.
  static const std::string script = R"JS((function () {
  'use strict';
  if (window.__VELAMOR__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.velamor;
  function post(message) {
    if (!channel) throw new Error('the native bridge is not available');
    channel.postMessage(JSON.stringify(message));
  }
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  var nextListener = 1;

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      var payload;
      try {
        payload = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      if (payload === undefined) payload = 'null';
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        post({ kind: 'invoke', id: id, name: String(name), payload: payload });
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message ? e.message : e));
      }
    });
  }

  function listen(name, handler) {
    if (typeof handler !== 'function') {
      return Promise.reject('listen needs a handler function');
    }
    var event = String(name);
    var id = nextListener++;
    var forEvent = listeners.get(event);
    if (!forEvent) {
      forEvent = new Map();
      listeners.set(event, forEvent);
      // Lets the native side hand over what it held for this event.
      try {
        post({ kind: 'listen', name: event });
      } catch (e) {
        // no native side: nothing is held either
      }
    }
    forEvent.set(id, handler);
    return Promise.resolve(function unlisten() {
      var current = listeners.get(event);
      if (!current) return;
      current.delete(id);
      if (current.size === 0) listeners.delete(event);
    });
  }

  function settle(id, ok, json) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    var value;
    try {
      value = JSON.parse(json);
    } catch (e) {
      call.reject('the native side answered with invalid JSON');
      return;
    }
    if (ok) call.resolve(value); else call.reject(value);
  }

  function deliver(name, json) {
    var forEvent = listeners.get(name);
    if (!forEvent) return;
    var payload;
    try {
      payload = JSON.parse(json);
    } catch (e) {
      console.error('[bridge] event ' + name + ' carries invalid JSON');
      return;
    }
    Array.from(forEvent.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: name, id: entry[0], payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  var bridge = {};
  Object.defineProperty(bridge, 'invoke', { value: invoke, enumerable: true });
  Object.defineProperty(bridge, 'listen', { value: listen, enumerable: true });
  Object.defineProperty(bridge, '__settle', { value: settle });
  Object.defineProperty(bridge, '__deliver', { value: deliver });
  Object.freeze(bridge);
  Object.defineProperty(window, '__VELAMOR__', { value: bridge, enumerable: false });

  // Window dragging: only a press on an element that itself carries the attribute.
  window.addEventListener('mousedown', function (e) {
    if (e.button !== 0) return;
    var target = e.target;
    if (!(target instanceof Element) || !target.hasAttribute('data-drag-region')) return;
    e.preventDefault();
    try {
      post({ kind: e.detail === 2 ? 'toggle_maximize' : 'drag' });
    } catch (err) {
      console.error(err);
    }
  }, true);
})();
)JS";
  return script;
}

Result<PageMessage> parse_page_message(const std::string& text) {
  // With exceptions off, text that is not JSON yields a discarded value, which fails the object
  // test below.
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return Err{"bridge message is not a JSON object"};
  auto kind = json.find("kind");
  if (kind == json.end() || !kind->is_string()) return Err{"bridge message without a kind"};
  const auto& k = kind->get_ref<const std::string&>();
  PageMessage message;
  if (k == "drag") {
    message.kind = PageMessage::Kind::Drag;
    return message;
  }
  if (k == "toggle_maximize") {
    message.kind = PageMessage::Kind::ToggleMaximize;
    return message;
  }
  if (k == "listen") {
    auto name = json.find("name");
    if (name == json.end() || !name->is_string()) return Err{"listen without an event name"};
    message.kind = PageMessage::Kind::Listen;
    message.name = name->get<std::string>();
    return message;
  }
  if (k != "invoke") return Err{"unknown bridge message kind " + k};
  auto id = json.find("id");
  auto name = json.find("name");
  auto payload = json.find("payload");
  // The id must be a non-negative integer, as the page's counter makes; a negative, fractional or
  // string id is refused. The payload stays JSON text and is not parsed here.
  if (id == json.end() || !id->is_number_unsigned()) return Err{"invoke without a valid id"};
  if (name == json.end() || !name->is_string()) return Err{"invoke without a command name"};
  if (payload == json.end() || !payload->is_string()) return Err{"invoke without a payload"};
  message.id = id->get<uint64_t>();
  message.name = name->get<std::string>();
  message.payload = payload->get<std::string>();
  return message;
}

// A JSON string encoding of the text also serves as a JavaScript string literal that the page
// reads back as the same text.
std::string js_string_literal(const std::string& text) {
  return json_text(nlohmann::json(text), /*ascii=*/true);
}

// The window.__VELAMOR__ guard makes the script do nothing when the bridge is not installed. For
// id 7 and json {"a":1} it calls __settle(7,true,"{\"a\":1}"), and settle parses the string back
// into the object.
std::string resolve_script(uint64_t id, const std::string& json) {
  return "window.__VELAMOR__&&window.__VELAMOR__.__settle(" + std::to_string(id) + ",true," +
         js_string_literal(json) + ");";
}

// The error is plain text, not JSON, so it is encoded twice: boom becomes the JSON text "boom",
// then a literal of that; settle's JSON.parse yields the string boom, and the promise rejects with
// it.
std::string reject_script(uint64_t id, const std::string& error) {
  return "window.__VELAMOR__&&window.__VELAMOR__.__settle(" + std::to_string(id) + ",false," +
         js_string_literal(js_string_literal(error)) + ");";
}

// Compares exactly with the three event constants; the page's bridge posts a listen for a name
// when its first handler is added.
bool is_held_until_listened(const std::string& event) {
  return event == MODEL_DOWNLOAD_PROGRESS_EVENT || event == MODEL_SWITCHED_EVENT ||
         event == TRANSLATION_MODELS_EVENT;
}

// Name and payload both go as string literals; on the page, deliver drops the event when nothing
// listens under that name or the payload is not JSON.
std::string event_script(const std::string& name, const std::string& payload_json) {
  return "window.__VELAMOR__&&window.__VELAMOR__.__deliver(" + js_string_literal(name) + "," +
         js_string_literal(payload_json) + ");";
}

}  // namespace velamor
