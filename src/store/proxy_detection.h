// Finds the proxies that accept connections right now: the one named by the environment and
// those on the loopback ports that common local proxy programs listen on.
//
// detect_proxies keeps no state: each call probes afresh, on the calling thread, and calls from
// several threads are independent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"

namespace velamor {

// Probed in this order on 127.0.0.1.
inline constexpr std::array<uint16_t, 8> LOCAL_PROXY_PORTS = {7890,  7897,  10809, 10808,
                                                              20171, 20170, 1082,  1080};

inline constexpr int ENVIRONMENT_PROXY_PROBE_MS = 150;
inline constexpr int LOCAL_PROXY_PROBE_MS = 120;

// One way to connect: a proxy, or the direct entry, which goes through none (the environment's
// proxy is used only by the entry that names it).
struct ProxyCandidate {
  // The proxy's address text; nullopt for the direct entry.
  std::optional<std::string> address;
  // Taken from the environment: keeps the environment's exception list (no_proxy).
  bool from_environment = false;

  bool is_direct() const { return !address.has_value(); }
  // The client setting for this candidate; for the direct entry, no proxy at all.
  net::ProxySetting setting() const;

  static ProxyCandidate direct() { return {}; }
};

// The environment proxy (for URLs of `scheme`, as the HTTP client reads it) if it accepted a
// connection within 150 ms, then a proxy for each local port that accepted one within 120 ms
// and is not covered by a listed proxy, then the direct entry, always last. Writes one line to
// standard error for the environment proxy (live or dead) and one per added local port.
// Blocks for the probes: a little over one second when nothing answers and a probe times out.
std::vector<ProxyCandidate> detect_proxies(std::string_view scheme = "https");

// The address with the password of its user information replaced by "***", for printing.
std::string mask_proxy_password(std::string_view address);

// Host and port of an environment proxy's address text, as the probe reads them: known scheme
// prefixes stripped, cut at the first "/", user information up to the last "@" dropped, then
// exactly one ":" with a decimal port of 0..65535; an empty host or "localhost" becomes
// 127.0.0.1. nullopt when the text does not split so (for example an IPv6 literal host).
struct ProxyHostPort {
  std::string host;
  uint16_t port = 0;
};
std::optional<ProxyHostPort> proxy_host_port(std::string_view address);

}  // namespace velamor
