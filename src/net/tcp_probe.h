// TCP reachability probes: connect with a time-out, close at once, send nothing.
// Thread-safe; each call uses its own socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velamor::net {

// Resolves `host` (a numeric address first, else through the system's resolver, taking the
// first address) and tries to connect within `timeout`. False on any failure.
bool tcp_probe(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);

}  // namespace velamor::net
