/*
 * Decides for one request whether it goes through a proxy and which one. proxy_for_url follows the
 * setting's mode, taking the environment's proxy from environment_proxy and its exception list
 * from environment_no_proxy; no_proxy_matches splits that list and tests each entry against the
 * URL's host as libcurl's URL parser gives it. Nothing is cached, so each call reads the
 * environment anew.
 */
#include "net/proxy_route.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/env.h"

namespace velamor::net {
namespace {

std::string lower(std::string_view text) {
  std::string out;
  for (char c : text) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host.remove_prefix(1);
    host.remove_suffix(1);
  }
  return host;
}

// An IPv4 or IPv6 address as bytes; nullopt for a name.
struct Address {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  size_t size() const { return family == AF_INET ? 4 : 16; }
};
std::optional<Address> parse_address(std::string_view text) {
  const std::string s(strip_brackets(text));
  Address a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

bool same_prefix(const Address& a, const Address& b, size_t bits) {
  if (a.family != b.family || bits > a.size() * 8) return false;
  const size_t whole = bits / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), whole) != 0) return false;
  const size_t rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

bool entry_matches(std::string_view entry, const std::string& host,
                   const std::optional<Address>& host_address) {
  if (entry == "*") return true;
  // An address host is tested only against address entries. Without "/" the full length is used,
  // so the match is exact; an empty or non-digit prefix rejects the entry.
  if (host_address) {
    size_t bits = host_address->size() * 8;
    if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
      const std::string digits(entry.substr(slash + 1));
      char* end = nullptr;
      const unsigned long value = std::strtoul(digits.c_str(), &end, 10);
      if (digits.empty() || *end != '\0') return false;
      bits = value;
      entry = entry.substr(0, slash);
    }
    auto address = parse_address(entry);
    return address && same_prefix(*address, *host_address, bits);
  }
  // One leading and one trailing dot go, so ".example.com" acts as "example.com" and "." matches
  // nothing.
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (entry.empty()) return false;
  const std::string name = lower(entry);
  if (host == name) return true;
  return host.size() > name.size() && host.ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

std::optional<std::string> url_host(std::string_view url) {
  CURLU* h = curl_url();
  if (h == nullptr) return std::nullopt;
  std::optional<std::string> host;
  char* out = nullptr;
  const std::string text(url);
  // CURLU_NON_SUPPORT_SCHEME lets URLs of schemes libcurl does not handle still yield a host; any
  // failure gives nullopt.
  if (curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(h, CURLUPART_HOST, &out, 0) == CURLUE_OK && out != nullptr) {
    host = out;
    curl_free(out);
  }
  curl_url_cleanup(h);
  return host;
}

std::string url_scheme(std::string_view url) {
  const size_t end = url.find("://");
  return end == std::string_view::npos ? std::string() : lower(url.substr(0, end));
}

bool environment_excepts(std::string_view url) {
  auto list = environment_no_proxy();
  return list && no_proxy_matches(*list, url);
}

}  // namespace

bool no_proxy_matches(std::string_view no_proxy, std::string_view url) {
  auto raw_host = url_host(url);
  if (!raw_host || raw_host->empty()) return false;
  // Lowercased, unbracketed and stripped of one final dot once, before the loop; entries are
  // lowercased in entry_matches.
  std::string host = lower(strip_brackets(*raw_host));
  if (!host.empty() && host.back() == '.') host.pop_back();
  const std::optional<Address> host_address = parse_address(host);

  size_t i = 0;
  while (i < no_proxy.size()) {
    // Commas, spaces and tabs all separate, and the empty pieces between them are skipped: "a, b"
    // gives a, an empty piece, then b.
    const size_t end = no_proxy.find_first_of(", \t", i);
    const std::string_view entry =
        no_proxy.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (!entry.empty() && entry_matches(entry, host, host_address)) return true;
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return false;
}

std::optional<std::string> environment_no_proxy() {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    // Presence decides, so a set but empty no_proxy hides NO_PROXY, and env_text's answer is
    // returned even when it is nullopt.
    if (std::getenv(name) != nullptr) return env_text(name);
  }
  return std::nullopt;
}

std::optional<std::string> proxy_for_url(const ProxySetting& setting, std::string_view url) {
  switch (setting.mode) {
    case ProxySetting::Mode::None:
      return std::nullopt;
    case ProxySetting::Mode::Explicit:
      if (setting.environment_exceptions && environment_excepts(url)) return std::nullopt;
      return setting.address;
    case ProxySetting::Mode::Environment: {
      auto proxy = environment_proxy(url_scheme(url));
      if (!proxy || environment_excepts(url)) return std::nullopt;
      return proxy->address;
    }
  }
  return std::nullopt;
}

}  // namespace velamor::net
