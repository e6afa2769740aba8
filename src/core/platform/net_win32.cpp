#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

#include "core/platform/net.h"
#include "core/platform/socket_table.h"

namespace kl::platform {

bool loopback_port_accepts(int port) {
    static const bool started = [] {
        WSADATA d;
        return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    if (!started) return false;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::closesocket(s);
    return r == 0;
}

// Not read here: a server on our ports is taken as before (see the README's Windows part).
PortHolder loopback_port_holder(int) { return PortHolder::Unknown; }

}  // namespace kl::platform
