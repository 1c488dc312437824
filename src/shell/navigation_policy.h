// What the web view does with a navigation: the page never leaves the embedded assets, and
// links meant for a new window (or clicked with Ctrl or Shift) go to the system opener when
// their scheme is one a user expects to open outside. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velamor {

// The custom scheme the embedded assets are served under, and the page's origin.
inline constexpr const char* ASSET_SCHEME = "velamor";
inline constexpr const char* ASSET_ORIGIN = "velamor://localhost";

struct NavigationRequest {
  std::string uri;
  bool new_window = false;     // target "_blank", window.open
  bool link_click = false;     // the user clicked a link
  bool ctrl_or_shift = false;  // the click carried Ctrl or Shift
  bool user_gesture = false;   // started by the user, not by a script on its own
};

enum class NavigationVerdict {
  allow,          // stays inside the embedded assets
  open_external,  // refuse here, hand the URI to the system opener
  refuse,
};

NavigationVerdict decide_navigation(const NavigationRequest& request);

// Whether `uri` is a page of the embedded assets (scheme and host both ours).
bool is_embedded_uri(std::string_view uri);

// The scheme of a URI in lower case, or "" when it has none.
std::string uri_scheme(std::string_view uri);

}  // namespace velamor
