#pragma once
// Who holds a loopback port: the kernel's socket table names the owner of each listening
// socket, so a server on one of our ports is taken for ours only when we opened it.
#include <cstdint>
#include <string>
#include <vector>

namespace kl::platform {

enum class PortHolder {
    Nobody,   // no listening socket that takes connections to 127.0.0.1
    Us,       // every such socket belongs to our user
    Other,    // one of them belongs to another user
    Unknown,  // this system gives no table to read (Windows)
};

// One line of /proc/net/tcp or /proc/net/tcp6.
struct SocketEntry {
    std::string local_address;  // hex as the kernel writes it (8 digits for IPv4, 32 for IPv6)
    int local_port = 0;
    int state = 0;  // 0x0A: listening
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;  // 0: the socket is already closed (its uid then means nothing)
};

// The entries of the table's text; the header and malformed lines are skipped.
std::vector<SocketEntry> parse_socket_table(const std::string& text);

// The holder of `port` for a connection to 127.0.0.1: the live listening entries bound to
// 127.0.0.1 or to every address (IPv4, or IPv6 `::` and its mapped forms), judged by `uid`.
PortHolder port_holder_in(const std::vector<SocketEntry>& entries, int port, std::uint32_t uid);

// The same from this machine's tables (our network namespace), for our own user.
PortHolder loopback_port_holder(int port);

// "ours", "other", "none" or "unknown", as the page is told.
const char* port_holder_name(PortHolder h);

}  // namespace kl::platform
