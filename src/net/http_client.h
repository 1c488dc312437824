// A small HTTP client for model downloads: one GET per client, status and headers first, then
// the body read piece by piece into the caller's buffer. libcurl stays behind this header.
//
// Thread-safety: an HttpClient and the HttpResponse it returns belong to one thread at a time;
// separate clients may run on any threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace velamor::net {

// Which proxy a request goes through.
struct ProxySetting {
  enum class Mode {
    Environment,  // whatever the client itself reads from the proxy variables, else direct
    Explicit,     // the proxy at `address`
    None,         // no proxy at all, whatever the environment says
  };
  Mode mode = Mode::Environment;
  // An address the client accepts (see normalize_proxy_address). Explicit only.
  std::string address;
  // Explicit only: apply the exception list of no_proxy / NO_PROXY, as for a proxy taken from
  // the environment. Off means the proxy is used for every host.
  bool environment_exceptions = false;

  static ProxySetting environment() { return {}; }
  static ProxySetting none() { return {Mode::None, {}, false}; }
  static ProxySetting explicit_proxy(std::string address, bool environment_exceptions = false) {
    return {Mode::Explicit, std::move(address), environment_exceptions};
  }
};

struct ClientOptions {
  // Bounds the whole call: connecting, redirects and reading the entire body. Zero: no bound.
  std::chrono::milliseconds overall_timeout{0};
  // Bounds each connection set-up (including the proxy's).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // Redirects are followed up to this many times; one more is an error.
  long max_redirects = 10;
  ProxySetting proxy;
  // A call that moves fewer than `low_speed_bytes` bytes per second, on average over
  // `low_speed_window`, fails with a time-out error; waiting for the answer counts, time in
  // which the caller does not read does not. A zero window: no such limit.
  uint32_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_window{0};
};

using Header = std::pair<std::string, std::string>;

class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  // Status code of the final response (after redirects).
  long status() const;
  // First value of a header of the final response, name compared without case. Content-Length
  // is hidden when the client decodes a compressed body, as it then does not count the bytes
  // that read() gives.
  std::optional<std::string> header(std::string_view name) const;
  // First value of a header in any response of the redirect chain: the final one first, then
  // the earlier ones, latest first (the model hub states a file's size on its redirect).
  std::optional<std::string> header_in_chain(std::string_view name) const;
  // Reads up to `capacity` body bytes into `buffer`. 0 means the body has ended. Errors (a
  // dropped connection, a time-out) carry the client's text.
  Result<size_t> read(char* buffer, size_t capacity);

  struct Transfer;

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options);

  // Sends a GET and returns once the final response's status and headers have arrived. An
  // error status is a response, not an error; errors are connection, TLS, time-out, proxy and
  // redirect failures, with the client's text. TLS certificates are verified.
  Result<HttpResponse> get(const std::string& url, const std::vector<Header>& headers) const;

 private:
  ClientOptions options_;
};

// A proxy address in the form the client writes it, scheme "://" authority path (a bare
// "host:port" gets the scheme "http://"), or nullopt when the client would not accept it.
// Accepted schemes: http, https, socks4, socks4a, socks5, socks5h.
std::optional<std::string> normalize_proxy_address(std::string_view text);

// The proxy that the client itself takes from the environment for a URL of `scheme`: the first
// non-empty one of <scheme>_proxy, <SCHEME>_PROXY (not for http, where only the lower-case
// name counts), all_proxy, ALL_PROXY, read afresh at every call. nullopt when none is set or
// its value is not valid UTF-8 or not an address the client accepts.
struct EnvironmentProxy {
  std::string variable;  // the variable it came from
  std::string address;   // normalized, as normalize_proxy_address gives it
};
std::optional<EnvironmentProxy> environment_proxy(std::string_view scheme);

}  // namespace velamor::net
