#include "shell/navigation_policy.h"

#include <cctype>

namespace velamor {

std::string uri_scheme(std::string_view uri) {
  std::string scheme;
  for (char c : uri) {
    auto u = static_cast<unsigned char>(c);
    if (c == ':') return scheme;
    bool ok = std::isalpha(u) ||
              (!scheme.empty() && (std::isdigit(u) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
    scheme += static_cast<char>(std::tolower(u));
  }
  return "";
}

bool is_embedded_uri(std::string_view uri) {
  if (uri_scheme(uri) != ASSET_SCHEME) return false;
  std::string_view rest = uri.substr(std::string_view(ASSET_SCHEME).size() + 1);
  constexpr std::string_view HOST = "//localhost";
  if (rest.substr(0, HOST.size()) != HOST) return false;
  rest.remove_prefix(HOST.size());
  // No port, no user info: the authority ends right after the host.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_page_download(std::string_view uri, std::string_view page_uri, bool link_click) {
  constexpr std::string_view BLOB = "blob:";
  if (!link_click || uri_scheme(uri) != "blob" || !is_embedded_uri(page_uri)) return false;
  return is_embedded_uri(uri.substr(BLOB.size()));
}

bool is_openable_link(std::string_view uri) {
  const std::string scheme = uri_scheme(uri);
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

NavigationVerdict decide_navigation(const NavigationRequest& request) {
  bool wants_outside = request.new_window || (request.link_click && request.ctrl_or_shift);
  if (wants_outside) {
    // A script may not send the user to another program. A script's click() on a link is a
    // link click too, and WebKit lends it the gesture of a click or call shortly before; only
    // a real mouse button is the user's own click.
    const bool by_user = request.user_gesture && (!request.link_click || request.pointer);
    if (is_openable_link(request.uri) && by_user) {
      return NavigationVerdict::OpenExternal;
    }
    return NavigationVerdict::Refuse;
  }
  return is_embedded_uri(request.uri) ? NavigationVerdict::Allow : NavigationVerdict::Refuse;
}

}  // namespace velamor
