// Which proxy, if any, one request really goes through: decided here, once per request, so that
// what a downloader prints about an attempt is what the client does.
//
// Thread-safety: stateless; the environment is read afresh at every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace velamor::net {

// Whether the exception list `no_proxy` names the host of `url`. The list holds names separated
// by commas or blanks; "*" names every host. A name matches the host itself or any host in its
// domain ("example.com" and ".example.com" both match www.example.com, neither matches
// www.ample.com), without regard to case and to a final dot. An IP address matches the same
// address, and "address/bits" every address with that prefix (IPv4 or IPv6). A URL without a
// host matches nothing.
bool no_proxy_matches(std::string_view no_proxy, std::string_view url);

// The environment's exception list as the client reads it: no_proxy, else NO_PROXY (an empty
// value counts as set); nullopt when neither is set or the value is not valid UTF-8.
std::optional<std::string> environment_no_proxy();

// The proxy a request for `url` goes through under `setting`: nothing for Mode::None; for
// Mode::Explicit its address, unless `environment_exceptions` is on and the environment's
// exception list names the host; for Mode::Environment the proxy that environment_proxy gives
// for the URL's scheme, unless the exception list names the host. nullopt: a direct connection.
std::optional<std::string> proxy_for_url(const ProxySetting& setting, std::string_view url);

}  // namespace velamor::net
