// The application's identity.
#pragma once

namespace velamor {

inline constexpr const char* APP_DISPLAY_NAME = "Velamor";
inline constexpr const char* APP_IDENTIFIER = "com.kestrow.sonterra";
inline constexpr const char* APP_VERSION = "0.5.1";
// The package name, a second folder name under $APPDATA and $LOCALAPPDATA.
inline constexpr const char* APP_PACKAGE_NAME = "sonterra";

}  // namespace velamor
