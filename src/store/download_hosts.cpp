/*
 * Reads each download origin from its environment variable and falls back to the built-in default
 * unless the value is an http or https origin with text after the scheme. origin_scheme parses the
 * scheme for this check and for other callers.
 */
#include "store/download_hosts.h"

#include <cctype>

#include "core/env.h"

namespace velamor {
namespace {

std::string host_setting(const char* variable, const char* fallback) {
  auto value = env_text(variable);
  if (!value) return fallback;
  std::string text = *value;
  while (!text.empty() && text.back() == '/') text.pop_back();
  const std::string scheme = origin_scheme(text);
  const bool has_scheme = text.find("://") != std::string::npos;
  if (!has_scheme || (scheme != "http" && scheme != "https") || text.size() <= scheme.size() + 3) {
    return fallback;
  }
  return text;
}

}  // namespace

std::array<std::string, 2> download_hosts() {
  return {host_setting(MIRROR_HOST_VARIABLE, DEFAULT_MIRROR_HOST),
          host_setting(MODEL_HOST_VARIABLE, DEFAULT_MODEL_HOST)};
}

std::string origin_scheme(const std::string& origin) {
  size_t end = origin.find("://");
  if (end == std::string::npos) return "https";
  std::string scheme;
  for (size_t i = 0; i < end; ++i) {
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(origin[i]))));
  }
  return scheme;
}

}  // namespace velamor
