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
  constexpr std::string_view host = "//localhost";
  if (rest.substr(0, host.size()) != host) return false;
  rest.remove_prefix(host.size());
  // No port, no user info: the authority ends right after the host.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

NavigationVerdict decide_navigation(const NavigationRequest& request) {
  bool wants_outside = request.new_window || (request.link_click && request.ctrl_or_shift);
  if (wants_outside) {
    const std::string scheme = uri_scheme(request.uri);
    bool openable = scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
    // A script on its own may not send the user to another program.
    if (openable && (request.link_click || request.user_gesture)) {
      return NavigationVerdict::open_external;
    }
    return NavigationVerdict::refuse;
  }
  return is_embedded_uri(request.uri) ? NavigationVerdict::allow : NavigationVerdict::refuse;
}

}  // namespace velamor
