/*
 * Turns the text of the kernel's socket table into entries and judges from them who holds a port
 * on 127.0.0.1. Addresses stay in the kernel's hex text throughout: the wanted ones are written in
 * that same notation and compared as strings. The caller supplies the text and the user id, so
 * nothing here touches the system.
 */
#include "core/platform/socket_table.h"

#include <charconv>
#include <cstring>
#include <sstream>

namespace kl::platform {

namespace {
constexpr int kListen = 0x0A;

// The whole text must be a number that fits T: "0A" in base 16 gives 10, while "12x", an empty
// text or an overflow fails.
template <class T>
bool parse_number(const std::string& s, T& out, int base) {
    auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return e == std::errc() && p == s.data() + s.size();
}

// An address as the kernel writes it: each 32-bit word as a number in host order.
std::string kernel_hex(const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
        std::uint32_t w;
        std::memcpy(&w, bytes + i, 4);
        for (int shift = 28; shift >= 0; shift -= 4) out += digits[(w >> shift) & 0xF];
    }
    return out;
}

// Addresses whose listener answers a connection to 127.0.0.1: 127.0.0.1 and 0.0.0.0, IPv6
// `::` (dual stack) and the mapped forms of the two.
bool takes_loopback_v4(const std::string& a) {
    static const std::vector<std::string> forms = [] {
        const unsigned char lo[4] = {127, 0, 0, 1}, any[4] = {0, 0, 0, 0};
        unsigned char mapped_lo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
        unsigned char mapped_any[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
        unsigned char any6[16] = {};
        return std::vector<std::string>{kernel_hex(lo, 4), kernel_hex(any, 4), kernel_hex(any6, 16),
                                        kernel_hex(mapped_lo, 16), kernel_hex(mapped_any, 16)};
    }();
    for (const auto& f : forms)
        if (a == f) return true;
    return false;
}
}  // namespace

std::vector<SocketEntry> parse_socket_table(const std::string& text) {
    std::vector<SocketEntry> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
        // A line with fewer than ten fields is dropped. The header has enough words to get through
        // and is caught by the colon test.
        if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
        if (sl.empty() || sl.back() != ':') continue;  // the header line
        auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        SocketEntry e;
        e.local_address = local.substr(0, colon);
        // Port and state are hex, uid and inode decimal: port "1F90" is 8080.
        if (!parse_number(local.substr(colon + 1), e.local_port, 16) || !parse_number(st, e.state, 16) ||
            !parse_number(uid, e.uid, 10) || !parse_number(inode, e.inode, 10))
            continue;
        out.push_back(std::move(e));
    }
    return out;
}

PortHolder port_holder_in(const std::vector<SocketEntry>& entries, int port, std::uint32_t uid) {
    PortHolder h = PortHolder::Nobody;
    for (const auto& e : entries) {
        if (e.state != kListen || e.local_port != port || e.inode == 0 || !takes_loopback_v4(e.local_address)) continue;
        // One foreign listener settles the answer, whereas one of ours does not, since a later
        // entry may still belong to someone else.
        if (e.uid != uid) return PortHolder::Other;
        h = PortHolder::Us;
    }
    return h;
}

const char* port_holder_name(PortHolder h) {
    switch (h) {
        case PortHolder::Nobody:
            return "none";
        case PortHolder::Us:
            return "ours";
        case PortHolder::Other:
            return "other";
        case PortHolder::Unknown:
            break;
    }
    return "unknown";
}

}  // namespace kl::platform
