// The application's identity.
#pragma once

namespace velamor {

inline constexpr const char* APP_DISPLAY_NAME = "Velamor";
inline constexpr const char* APP_IDENTIFIER = "com.kestrow.sonterra";
// The project's version in CMakeLists.txt.
extern const char* const APP_VERSION;
// The package name, a second folder name under $APPDATA and $LOCALAPPDATA.
inline constexpr const char* APP_PACKAGE_NAME = "sonterra";

}  // namespace velamor
