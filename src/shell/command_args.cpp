/*
 * Turns the JSON text of one command call into typed arguments. The constructor parses the payload
 * once, without exceptions, and records why it is not an object. Each getter checks that recorded
 * reason first, then the key, then the JSON type, so every failure becomes one of the error texts
 * built here. The parsed value sits behind a pointer to a private struct, which keeps the JSON
 * library out of the header and lets the move operations be defaulted here, where that struct is
 * complete.
 */
#include "shell/command_args.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "shell/command_call.h"

namespace velamor {

// For "greet" this gives "command greet not found". The shell also answers with it when a window's
// rules deny program commands.
std::string command_not_found_error(const std::string& command) {
  return fmt::format("command {} not found", command);
}

std::string missing_key_error(const std::string& command, const std::string& key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args_error(const std::string& command, const std::string& key,
                               const std::string& reason) {
  // The key comes before the command, each in backticks: key "n" of "resize" with reason "invalid
  // type: string, expected a number" reads "invalid args `n` for command `resize`: invalid type:
  // string, expected a number".
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// value is the parse result and is discarded when the text was not JSON; error stays empty for an
// object.
struct CommandArgs::Parsed {
  nlohmann::json value;
  std::string error;  // why the payload is not an object, when it is not
};

namespace {

// Every kind not listed falls to the default, so integers, unsigned integers and floats are all
// named "number".
const char* type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::discarded:
      return "invalid value";
    default:
      return "number";
  }
}

std::string type_mismatch(const nlohmann::json& v, const char* expected) {
  return fmt::format("invalid type: {}, expected {}", type_name(v), expected);
}

}  // namespace

CommandArgs::CommandArgs(std::string command, const std::string& payload)
    : command_(std::move(command)), parsed_(std::make_unique<Parsed>()) {
  // With exceptions off, bad text yields a discarded value instead of throwing, so the constructor
  // never fails. The error is kept and reported under whichever key is read first.
  parsed_->value = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (parsed_->value.is_discarded()) {
    parsed_->error = "the payload is not JSON";
  } else if (!parsed_->value.is_object()) {
    // For the payload "[1,2]" the reason becomes "invalid type: array, expected an object of
    // arguments".
    parsed_->error = type_mismatch(parsed_->value, "an object of arguments");
  }
}

// unique_ptr needs the complete Parsed to delete it, so this is defined here and not in the
// header.
CommandArgs::~CommandArgs() = default;
CommandArgs::CommandArgs(CommandArgs&&) noexcept = default;
CommandArgs& CommandArgs::operator=(CommandArgs&&) noexcept = default;

Result<std::string> CommandArgs::text(const std::string& key) const {
  // A bad payload fails every getter with the same reason, differing only in the key named.
  if (!parsed_->error.empty()) return Err{invalid_args_error(command_, key, parsed_->error)};
  auto it = parsed_->value.find(key);
  // A key that is present but JSON null is a type error here, not a missing key; only
  // optional_text treats null as absent.
  if (it == parsed_->value.end()) return Err{missing_key_error(command_, key)};
  if (!it->is_string())
    return Err{invalid_args_error(command_, key, type_mismatch(*it, "a string"))};
  return it->get<std::string>();
}

Result<std::optional<std::string>> CommandArgs::optional_text(const std::string& key) const {
  if (!parsed_->error.empty()) return Err{invalid_args_error(command_, key, parsed_->error)};
  auto it = parsed_->value.find(key);
  // Absent and null both give an empty optional, so a page may send {"k":null} or leave k out.
  if (it == parsed_->value.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return Err{invalid_args_error(command_, key, type_mismatch(*it, "a string or null"))};
  }
  return std::optional<std::string>(it->get<std::string>());
}

Result<bool> CommandArgs::boolean(const std::string& key) const {
  if (!parsed_->error.empty()) return Err{invalid_args_error(command_, key, parsed_->error)};
  auto it = parsed_->value.find(key);
  if (it == parsed_->value.end()) return Err{missing_key_error(command_, key)};
  if (!it->is_boolean()) {
    return Err{invalid_args_error(command_, key, type_mismatch(*it, "a boolean"))};
  }
  return it->get<bool>();
}

Result<double> CommandArgs::number(const std::string& key) const {
  if (!parsed_->error.empty()) return Err{invalid_args_error(command_, key, parsed_->error)};
  auto it = parsed_->value.find(key);
  if (it == parsed_->value.end()) return Err{missing_key_error(command_, key)};
  if (!it->is_number())
    return Err{invalid_args_error(command_, key, type_mismatch(*it, "a number"))};
  // Integers are converted to double too, so an integer past 2^53 loses precision instead of
  // failing.
  return it->get<double>();
}

}  // namespace velamor
