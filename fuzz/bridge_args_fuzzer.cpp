// What the page posts: a bridge message, and the argument object of a call read by every rule
// and key the commands use. An error text goes back to the page as a script literal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shell/bridge_protocol.h"
#include "shell/command_args.h"

namespace {

const char* const KEYS[] = {"modelName", "modelId",  "srcLang", "tgtLang", "alwaysOnTop",
                            "source",    "language", "text",    "msg",     "url",
                            "width",     "height",   ""};

// Every rule for every key; the first error answers the call, as the dispatcher does.
void read_arguments(const std::string& command, const std::string& payload) {
  const velamor::CommandArgs args(command, payload);
  std::string first_error;
  auto note = [&](const auto& result) {
    if (!result && first_error.empty()) first_error = result.error();
  };
  for (const char* key : KEYS) {
    note(args.text(key));
    note(args.optional_text(key));
    note(args.boolean(key));
    note(args.number(key));
  }
  if (!first_error.empty()) (void)velamor::reject_script(1, first_error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  velamor::Result<velamor::PageMessage> message = velamor::parse_page_message(bytes);
  if (message && message->kind == velamor::PageMessage::Kind::Invoke) {
    read_arguments(message->name, message->payload);
  }
  // The same bytes as the payload of a call, and as a text going back to the page.
  read_arguments("fuzz", bytes);
  (void)velamor::js_string_literal(bytes);
  return 0;
}
