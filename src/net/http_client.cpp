/*
 * Runs HTTP GET requests through libcurl's multi interface, driven by the caller instead of a
 * background thread. get() configures one easy handle and pumps until the final response's headers
 * are in, then returns an HttpResponse whose read() pulls body bytes on demand. Transfer owns
 * every libcurl handle and the state its callbacks write: on_header splits header lines into
 * response blocks, on_body buffers body bytes and pauses the transfer past a limit, and read()
 * resumes and pumps it. An error surfaces from get() when no final headers arrived, otherwise from
 * read() once buffered data is used up. The proxy helpers read addresses the way libcurl itself
 * would.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/env.h"
#include "net/proxy_route.h"

namespace velamor::net {
namespace {

// Above this much unread body the transfer pauses until the caller reads.
constexpr size_t PENDING_LIMIT = 64 * 1024;

// curl_global_init must run before any handle exists; call_once lets concurrent first clients and
// normalize_proxy_address share one initialisation.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII case-insensitive equality, used for header names, header values and proxy schemes; strings
// of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Trims only spaces and tabs at the front but also CR and LF at the back, because libcurl hands
// each header line over with its line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// libcurl keeps this object's address as callback data, so it lives behind a unique_ptr; moving an
// HttpResponse moves the pointer and the Transfer stays put.
struct HttpResponse::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* request_headers = nullptr;
  // Given to libcurl through CURLOPT_ERRORBUFFER; zero-filled so an empty first character means
  // libcurl left no detailed message.
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  long status = 0;
  std::vector<Header> headers;
  std::vector<Header> earlier_headers;  // of the responses before the final one, latest first
  // Set when the final block's blank line arrives, when any body byte arrives, or when the
  // transfer ends successfully; get() waits for it, and header lines after it are treated as
  // trailers.
  bool headers_done = false;

  // Body bytes received but not yet read; read() advances pending_offset instead of erasing, and
  // paused records that on_body refused a chunk.
  std::string pending;
  size_t pending_offset = 0;
  bool paused = false;

  bool done = false;
  CURLcode result = CURLE_OK;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // The easy handle leaves the multi handle before either is cleaned up; the header list is freed
  // last, once no handle refers to it.
  ~Transfer() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (request_headers != nullptr) curl_slist_free_all(request_headers);
  }

  std::string error_text() const {
    if (error_buffer[0] != '\0') return std::string(error_buffer.data());
    return curl_easy_strerror(result);
  }

  size_t unread() const { return pending.size() - pending_offset; }

  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const size_t n = size * count;
    if (self->headers_done) return n;  // trailers
    std::string_view line(data, n);
    // A status line opens a new block, e.g. "HTTP/1.1 301 Moved" gives 301 from the digits after
    // the first space. The previous block's headers are put at the front of earlier_headers,
    // keeping the most recent earlier block first.
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      // A new response block (a redirect's target, or the final one after 1xx).
      self->earlier_headers.insert(self->earlier_headers.begin(), self->headers.begin(),
                                   self->headers.end());
      self->headers.clear();
      self->status = 0;
      size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        long code = 0;
        for (size_t i = space + 1;
             i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
          code = code * 10 + (line[i] - '0');
        }
        self->status = code;
      }
      return n;
    }
    std::string_view stripped = trim(line);
    if (stripped.empty()) {
      // End of one block. 1xx blocks are followed by another; a 3xx may be followed by its
      // target, and when it is not, its body or the end of the transfer marks it final.
      if (self->status >= 200 && (self->status < 300 || self->status >= 400)) {
        self->headers_done = true;
      }
      return n;
    }
    size_t colon = stripped.find(':');
    if (colon != std::string_view::npos) {
      self->headers.emplace_back(std::string(trim(stripped.substr(0, colon))),
                                 std::string(trim(stripped.substr(colon + 1))));
    }
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const size_t n = size * count;
    // Any body byte means the headers before it belonged to the final response, including a 3xx
    // that was not followed.
    self->headers_done = true;
    // Once everything buffered has been read, the buffer is reset so it does not grow across the
    // whole body.
    if (self->pending_offset == self->pending.size()) {
      self->pending.clear();
      self->pending_offset = 0;
    }
    // The limit is checked before appending, so it is soft: with 60 KiB unread a 16 KiB chunk is
    // still taken (76 KiB), and only at 64 KiB or more is the chunk refused. Returning
    // CURL_WRITEFUNC_PAUSE makes libcurl keep it and deliver it again on resume.
    if (self->unread() >= PENDING_LIMIT) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->pending.append(data, n);
    return n;
  }

  // One round of work: lets libcurl move data, waiting briefly for the socket when idle.
  void pump() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      // A multi-handle failure ends the transfer as CURLE_FAILED_INIT with the multi error's text
      // as its message.
      finish(CURLE_FAILED_INIT, curl_multi_strerror(mc));
      return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->data.result, nullptr);
    }
    // Running reaching zero without a DONE message is taken as a successful end.
    if (done || running == 0) {
      if (!done) finish(CURLE_OK, nullptr);
      return;
    }
    // A paused transfer with unread data has nothing to wait for.
    if (paused && unread() > 0) return;
    // Waits at most 100 ms for socket activity, so each pump returns promptly even on a stalled
    // connection.
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }

  // Only the first message is kept because the buffer is copied into only while empty; strncpy
  // stops one short so the zeroed last byte keeps it terminated. On success the status becomes
  // libcurl's own final response code whenever it reports one.
  void finish(CURLcode code, const char* text) {
    done = true;
    result = code;
    if (text != nullptr && error_buffer[0] == '\0') {
      std::strncpy(error_buffer.data(), text, error_buffer.size() - 1);
    }
    if (code == CURLE_OK) {
      headers_done = true;
      long final_status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &final_status);
      if (final_status != 0) status = final_status;
    }
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

long HttpResponse::status() const { return transfer_->status; }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // CURLOPT_ACCEPT_ENCODING makes libcurl decode compressed bodies, so for any encoding other than
  // identity the sent Content-Length would not match the bytes read() returns and is hidden.
  if (iequals(name, "content-length")) {
    for (const auto& [key, value] : transfer_->headers) {
      if (iequals(key, "content-encoding") && !value.empty() && !iequals(value, "identity")) {
        return std::nullopt;
      }
    }
  }
  for (const auto& [key, value] : transfer_->headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Falls back to the earlier redirect and 1xx blocks, most recent first; the final response's value
// wins when both have the name.
std::optional<std::string> HttpResponse::header_in_chain(std::string_view name) const {
  if (auto value = header(name)) return value;
  for (const auto& [key, value] : transfer_->earlier_headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Returns 0 only at a successful end, or at once when capacity is 0. Buffered bytes are served
// first, then a paused transfer is resumed, then the end state is reported, and only otherwise
// does it pump for more.
Result<size_t> HttpResponse::read(char* buffer, size_t capacity) {
  Transfer& t = *transfer_;
  if (capacity == 0) return size_t{0};
  for (;;) {
    if (t.unread() > 0) {
      size_t n = std::min(capacity, t.unread());
      std::memcpy(buffer, t.pending.data() + t.pending_offset, n);
      t.pending_offset += n;
      return n;
    }
    if (t.paused) {
      // Cleared before resuming because on_body may pause again inside curl_easy_pause.
      t.paused = false;
      // May deliver the held data through on_body right here.
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
      continue;
    }
    // An error is reported only after every buffered byte has been handed out.
    if (t.done) {
      if (t.result == CURLE_OK) return size_t{0};
      return Err{t.error_text()};
    }
    t.pump();
  }
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) { global_init(); }

Result<HttpResponse> HttpClient::get(const std::string& url,
                                     const std::vector<Header>& headers) const {
  auto t = std::make_unique<HttpResponse::Transfer>();
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  // Whichever handle was created is released by the Transfer's destructor on this return.
  if (t->easy == nullptr || t->multi == nullptr) return Err{"cannot create an HTTP transfer"};

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for timeouts, which matters when several threads run
  // transfers.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer.data());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, options_.max_redirects);
  // An empty string asks for every encoding libcurl supports and has libcurl decode the body.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // Keeps a proxy's CONNECT reply from reaching on_header, where it would look like a response
  // block.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // A zero duration leaves that limit to libcurl's default rather than setting 0.
  if (options_.overall_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.overall_timeout.count()));
  }
  if (options_.low_speed_window.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options_.low_speed_bytes));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(options_.low_speed_window.count()));
  }
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
  }

  // Outside Mode::Environment the route is decided here, by proxy_for_url, once per request:
  // libcurl would otherwise read the proxy variables for a connection meant to be direct, and
  // apply no_proxy anew at every redirect.
  if (options_.proxy.mode != ProxySetting::Mode::Environment) {
    // With a proxy, NOPROXY "" stops any host from bypassing it; without one, an empty PROXY and
    // NOPROXY "*" keep libcurl from falling back to the environment.
    if (const auto proxy = proxy_for_url(options_.proxy, url)) {
      curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    } else {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    }
  }

  for (const auto& [name, value] : headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(t->request_headers, line.c_str());
    // On failure the list built so far stays in the Transfer and is freed by its destructor.
    if (next == nullptr) return Err{"cannot build the request headers"};
    t->request_headers = next;
  }
  if (t->request_headers != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->request_headers);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::on_header);
  // Both callbacks get the Transfer's address, which stays valid after the unique_ptr moves into
  // the HttpResponse.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return Err{"cannot start an HTTP transfer"};

  while (!t->headers_done && !t->done) t->pump();
  // A transfer that failed after its final headers (a body cut short that arrived in one go)
  // is still a response: read() hands out what came and then the error.
  if (!t->headers_done) return Err{t->error_text()};
  return HttpResponse(std::move(t));
}

namespace {

// The proxy schemes accepted; any other scheme makes the address unusable.
bool accepted_proxy_scheme(std::string_view scheme) {
  for (std::string_view s : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (iequals(scheme, s)) return true;
  }
  return false;
}

struct UrlHandle {
  CURLU* h = curl_url();
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() {
    if (h != nullptr) curl_url_cleanup(h);
  }
};

std::optional<std::string> url_part(CURLU* h, CURLUPart part) {
  char* out = nullptr;
  // The text is allocated by libcurl, so it is copied and then freed with curl_free.
  if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

}  // namespace

std::optional<std::string> normalize_proxy_address(std::string_view text) {
  global_init();
  // An embedded NUL is rejected because passing c_str() to libcurl would cut the text there.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string full(text);
  // libcurl takes a proxy without a scheme as an HTTP proxy.
  if (full.find("://") == std::string::npos) full = "http://" + full;
  UrlHandle url;
  if (url.h == nullptr) return std::nullopt;
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse so it can be filtered here; on success the URL
  // libcurl rebuilds is returned as the normalised address.
  if (curl_url_set(url.h, CURLUPART_URL, full.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = url_part(url.h, CURLUPART_SCHEME);
  auto host = url_part(url.h, CURLUPART_HOST);
  if (!scheme || !accepted_proxy_scheme(*scheme) || !host || host->empty()) return std::nullopt;
  return url_part(url.h, CURLUPART_URL);
}

std::optional<EnvironmentProxy> environment_proxy(std::string_view scheme) {
  std::string lower;
  for (char c : scheme)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string upper;
  for (char c : scheme)
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));

  // Lookup order, e.g. "https" gives https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, while "http"
  // skips HTTP_PROXY.
  std::vector<std::string> names{lower + "_proxy"};
  // HTTP_PROXY can be set by a CGI request header, so libcurl reads only the lower-case one.
  if (lower != "http") names.push_back(upper + "_PROXY");
  names.emplace_back("all_proxy");
  names.emplace_back("ALL_PROXY");

  for (const auto& name : names) {
    const char* raw = std::getenv(name.c_str());
    // Unset and empty variables are skipped, matching libcurl's reading.
    if (raw == nullptr || *raw == '\0') continue;
    // libcurl takes the first non-empty variable and stops there, usable or not.
    auto value = env_text(name.c_str());
    if (!value) return std::nullopt;
    auto address = normalize_proxy_address(*value);
    if (!address) return std::nullopt;
    return EnvironmentProxy{name, *address};
  }
  return std::nullopt;
}

}  // namespace velamor::net
