#pragma once
// Loopback reachability, for waiting on a companion server.

namespace kl::platform {

// True when a TCP connection to 127.0.0.1:port is accepted (closed at once, nothing sent).
bool loopback_port_accepts(int port);

}  // namespace kl::platform
