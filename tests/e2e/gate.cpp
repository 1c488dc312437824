/*
 * Listens on loopback only once open() is called, and joins each accepted connection to a fresh
 * loopback connection to the target port. The acceptor thread owns the listening socket's accept
 * loop and starts one relay thread per connection, each copying bytes both ways until a side
 * closes. The destructor sets stopping_, shuts the listening socket down to wake accept4, joins
 * the acceptor, and then joins the relays.
 */
#include "gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "store/store_test_support.h"

namespace velamor::testing {
namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Copies what arrives on either socket to the other until one side closes or `stopping` is set.
void relay(int a, int b, const std::atomic<bool>& stopping) {
  std::array<char, 65536> buffer{};
  while (!stopping.load()) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // The 100 ms timeout makes an idle relay re-check `stopping` regularly, so the destructor's
    // join returns even when neither side sends anything.
    const int ready = ::poll(fds, 2, 100);
    if (ready < 0) break;
    bool closed = false;
    for (int i = 0; i < 2 && !closed; ++i) {
      // A hang-up or error also leads to a read, which then returns 0 or -1 and ends the relay.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n <= 0) {
        closed = true;
        break;
      }
      // Short writes are retried until all n bytes reach the other socket; because i is 0 or 1, 1
      // - i always picks the opposite side.
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(fds[1 - i].fd, buffer.data() + done, n - done);
        if (w <= 0) {
          closed = true;
          break;
        }
        done += w;
      }
    }
    if (closed) break;
  }
  ::close(a);
  ::close(b);
}

}  // namespace

Gate::Gate(uint16_t target_port) : port_(closed_loopback_port()), target_(target_port) {}

Gate::~Gate() {
  stopping_.store(true);
  // Unblocks an accept4 waiting in the acceptor, which then sees stopping_ and returns.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  // Joined only after the acceptor, because relays_ is appended to by that thread alone.
  for (auto& r : relays_) r.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string Gate::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool Gate::open() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  const int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const sockaddr_in address = loopback(port_);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    return false;
  }
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void Gate::accept_loop() {
  while (!stopping_.load()) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // A failed accept after shutdown ends the loop, and any other failure tries again.
      if (stopping_.load()) return;
      continue;
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = loopback(target_);
    if (upstream < 0 ||
        ::connect(upstream, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      // When the target refuses, the client is closed at once and no relay starts.
      if (upstream >= 0) ::close(upstream);
      ::close(client);
      continue;
    }
    relays_.emplace_back(relay, client, upstream, std::cref(stopping_));
  }
}

}  // namespace velamor::testing
