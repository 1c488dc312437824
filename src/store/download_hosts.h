// The two origins models are downloaded from, mirror first. Both are settings, read from the
// environment at every call; thread-safe as long as nobody writes the environment meanwhile.
#pragma once

#include <array>
#include <string>

namespace velamor {

// Each variable holds an origin with its scheme, such as "https://hf-mirror.com"; trailing
// slashes are dropped. An unset or empty value, or one that is not an http:// or https://
// origin, leaves the default.
inline constexpr const char* MIRROR_HOST_VARIABLE = "VELAMOR_MIRROR_HOST";
inline constexpr const char* MODEL_HOST_VARIABLE = "VELAMOR_MODEL_HOST";
inline constexpr const char* DEFAULT_MIRROR_HOST = "https://hf-mirror.com";
inline constexpr const char* DEFAULT_MODEL_HOST = "https://huggingface.co";

// DOWNLOAD_HOSTS: { mirror, main model hub }.
std::array<std::string, 2> download_hosts();

// The scheme of an origin ("https" for "https://…"), lower-cased; "https" when it has none.
std::string origin_scheme(const std::string& origin);

}  // namespace velamor
