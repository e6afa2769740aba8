/*
 * Answers two questions about a loopback port: whether a real IPv4 connect to it succeeds, and who
 * holds it according to the kernel's socket tables. The two functions share no state.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "core/platform/files.h"
#include "core/platform/net.h"
#include "core/platform/socket_table.h"

namespace kl::platform {

bool loopback_port_accepts(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(s);
    return r == 0;
}

// Both tables are merged before judging, since an IPv6 wildcard listener can also take IPv4
// connections yet appears only in tcp6.
PortHolder loopback_port_holder(int port) {
    std::vector<SocketEntry> entries;
    bool read_any = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = read_file_if_present(table);
        if (!text) return PortHolder::Unknown;  // unreadable: a listener there may be anyone's
        if (!*text) continue;                   // no IPv6 on this machine: no tcp6
        read_any = true;
        auto more = parse_socket_table(**text);
        entries.insert(entries.end(), more.begin(), more.end());
    }
    // With both tables absent nothing was learned, so an empty list must not be judged as a free
    // port.
    if (!read_any) return PortHolder::Unknown;
    return port_holder_in(entries, port, static_cast<std::uint32_t>(::geteuid()));
}

}  // namespace kl::platform
