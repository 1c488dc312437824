// Reads the arguments of a command call by their keys, by the bridge's rules: a missing key or
// a value of the wrong JSON type gives the bridge's error text naming the command and the key.
// A payload that is not a JSON object fails at the first keyed argument. Not thread-safe
// (one instance per call).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace velamor {

class CommandArgs {
 public:
  CommandArgs(std::string command, const std::string& payload);
  ~CommandArgs();
  CommandArgs(CommandArgs&&) noexcept;
  CommandArgs& operator=(CommandArgs&&) noexcept;

  // A required JSON string.
  Result<std::string> text(const std::string& key) const;
  // None for a missing key or JSON null; the text for a JSON string.
  Result<std::optional<std::string>> optional_text(const std::string& key) const;
  // A required JSON true or false.
  Result<bool> boolean(const std::string& key) const;
  // A required JSON number, read as a 64-bit float.
  Result<double> number(const std::string& key) const;

 private:
  struct Parsed;
  std::string command_;
  std::unique_ptr<Parsed> parsed_;
};

}  // namespace velamor
