// What the web view does with a navigation: the page never leaves the embedded assets, and
// links meant for a new window (or clicked with Ctrl or Shift) go to the system opener when
// the user clicked them and their scheme is one a user expects to open outside. Pure; safe
// from any thread.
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
  bool link_click = false;     // a link was clicked, by the user or by a script
  bool ctrl_or_shift = false;  // the click carried Ctrl or Shift
  bool user_gesture = false;   // started by the user, not by a script on its own
  bool pointer = false;        // a press of a real mouse button, not a script's click()
};

enum class NavigationVerdict {
  Allow,         // stays inside the embedded assets
  OpenExternal,  // refuse here, hand the URI to the system opener
  Refuse,
};

NavigationVerdict decide_navigation(const NavigationRequest& request);

// Whether a navigation is a file our page hands to the user: a link click (the anchor with a
// download name) on a blob URL that our own page made, while the view shows our page. A frame
// of another origin (a data: frame) can make only blobs of its own origin, and a frame's own
// load is no link click.
bool is_page_download(std::string_view uri, std::string_view page_uri, bool link_click);

// Whether `uri` is a page of the embedded assets (scheme and host both ours).
bool is_embedded_uri(std::string_view uri);

// Whether `uri` is a link the system opener may receive: http, https, mailto or tel.
bool is_openable_link(std::string_view uri);

// The scheme of a URI in lower case, or "" when it has none.
std::string uri_scheme(std::string_view uri);

}  // namespace velamor
