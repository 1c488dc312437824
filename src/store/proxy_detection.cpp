/*
 * Finds the proxies that answer right now: detect_proxies asks the HTTP client for the
 * environment's proxy, splits its address with proxy_host_port and probes it, then probes each
 * port of LOCAL_PROXY_PORTS on the loopback address, and ends with the direct entry.
 * mask_proxy_password only shapes the address printed to standard error. parse_port and
 * strip_repeated serve proxy_host_port. No state is shared between calls.
 */
#include "store/proxy_detection.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "core/log.h"
#include "net/tcp_probe.h"

namespace velamor {
namespace {

void print_error_line(const std::string& text) { print_line(stderr, "[proxy] " + text); }

std::string_view strip_repeated(std::string_view text, std::string_view prefix) {
  while (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
  return text;
}

// Accepts one optional '+' and then decimal digits only. The bound is tested after each digit, so
// the value never overflows: "+8080" gives 8080, "0080" gives 80, "65536" fails on its last digit,
// and "" or "+" fail.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

// The environment flag travels with the address, so only the environment's own entry keeps its
// exception list.
net::ProxySetting ProxyCandidate::setting() const {
  if (!address) return net::ProxySetting::none();
  return net::ProxySetting::explicit_proxy(*address, from_environment);
}

std::string mask_proxy_password(std::string_view address) {
  size_t scheme_end = address.find("://");
  size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t authority_end = address.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = address.size();
  std::string_view authority = address.substr(authority_start, authority_end - authority_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(address);
  std::string masked(address.substr(0, authority_start + colon + 1));
  masked += "***";
  masked += address.substr(authority_start + at);
  return masked;
}

std::optional<ProxyHostPort> proxy_host_port(std::string_view address) {
  std::string_view rest = address;
  for (std::string_view prefix : {"http://", "https://", "socks5://", "socks5h://"}) {
    rest = strip_repeated(rest, prefix);
  }
  rest = rest.substr(0, rest.find('/'));
  // User information ("user:password@", percent-encoded as the client writes it) names no
  // part of the address.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto port = parse_port(rest.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string host(rest.substr(0, colon));
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  return ProxyHostPort{host, *port};
}

std::vector<ProxyCandidate> detect_proxies(std::string_view scheme) {
  using std::chrono::milliseconds;
  std::vector<ProxyCandidate> list;

  // An address that proxy_host_port cannot split is never probed and is reported with the same
  // closed-port line.
  if (auto env = net::environment_proxy(scheme)) {
    const std::string shown = mask_proxy_password(env->address);
    auto target = proxy_host_port(env->address);
    if (target &&
        net::tcp_probe(target->host, target->port, milliseconds(ENVIRONMENT_PROXY_PROBE_MS))) {
      print_error_line("Verified live system/environment proxy: " + shown);
      list.push_back(ProxyCandidate{env->address, true});
    } else {
      print_error_line("System proxy is configured (" + shown +
                       ") but port is closed; ignoring dead proxy to prevent 10061.");
    }
  }

  for (uint16_t port : LOCAL_PROXY_PORTS) {
    // A closed port is skipped without any output.
    if (!net::tcp_probe("127.0.0.1", port, milliseconds(LOCAL_PROXY_PROBE_MS))) continue;
    // A listed proxy on 10808 also covers 1080: a plain substring test, kept on purpose.
    const std::string marker = ":" + std::to_string(port);
    bool covered = false;
    for (const auto& candidate : list) {
      if (candidate.address && candidate.address->find(marker) != std::string::npos) {
        covered = true;
        break;
      }
    }
    if (covered) continue;
    // If the client rejects the formed address, the port is skipped without a line.
    auto address = net::normalize_proxy_address("http://127.0.0.1:" + std::to_string(port));
    if (!address) continue;
    print_error_line("Auto-detected active local proxy at 127.0.0.1:" + std::to_string(port));
    list.push_back(ProxyCandidate{*address, false});
  }

  // Appended in every case, so the list is never empty and direct is tried after every live proxy.
  list.push_back(ProxyCandidate::direct());
  return list;
}

}  // namespace velamor
