/*
 * Checks whether a TCP connection to a host and port can be made in time. tcp_probe resolves the
 * host, and connect_within opens a non-blocking socket to the first address, polls until it is
 * writable, reads the outcome from SO_ERROR and closes the socket on every path.
 */
#include "net/tcp_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velamor::net {
namespace {

struct AddrInfo {
  addrinfo* list = nullptr;
  AddrInfo() = default;
  AddrInfo(const AddrInfo&) = delete;
  AddrInfo& operator=(const AddrInfo&) = delete;
  ~AddrInfo() {
    if (list != nullptr) freeaddrinfo(list);
  }
};

bool resolve(const std::string& host, uint16_t port, int flags, AddrInfo& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as digits, so AI_NUMERICSERV skips any service lookup.
  hints.ai_flags = flags | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  return getaddrinfo(host.c_str(), service.c_str(), &hints, &out.list) == 0 && out.list != nullptr;
}

bool connect_within(const addrinfo& addr, std::chrono::milliseconds timeout) {
  int fd =
      ::socket(addr.ai_family, addr.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, addr.ai_protocol);
  if (fd < 0) return false;
  bool connected = false;
  int rc = ::connect(fd, addr.ai_addr, addr.ai_addrlen);
  if (rc == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    // An interrupted poll is retried with the whole timeout again; a return of 0 (timed out)
    // leaves connected false.
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 1) {
      int error = 0;
      socklen_t len = sizeof(error);
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace

bool tcp_probe(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  AddrInfo info;
  // AI_NUMERICHOST first keeps a literal address away from the resolver; a name fails that call
  // and goes to the system resolver.
  if (!resolve(host, port, AI_NUMERICHOST, info) && !resolve(host, port, 0, info)) return false;
  return connect_within(*info.list, timeout);
}

}  // namespace velamor::net
