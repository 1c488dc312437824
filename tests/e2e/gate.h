// A loopback origin that refuses connections until it is opened, and then passes each one on to
// a target port: a model host that is unreachable for a while and then reachable, without the
// program being told of another host. Not thread-safe; one object per test.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velamor::testing {

class Gate {
 public:
  explicit Gate(uint16_t target_port);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // "http://127.0.0.1:<port>": nothing listens there until open().
  std::string origin() const;
  // Listens on the port and relays every connection to the target; false when the port cannot be
  // bound.
  bool open();

 private:
  void accept_loop();

  uint16_t port_;
  uint16_t target_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // touched by the acceptor only, joined after it
};

}  // namespace velamor::testing
