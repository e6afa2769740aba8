// The kernel's socket table: who listens on a loopback port.
#include <gtest/gtest.h>

#include "../support/native/other_user.h"
#include "../support/native/ports.h"
#include "core/platform/socket_table.h"

using namespace kl::platform;

namespace {
// Recorded from /proc/net/tcp: app.py's port 8388 (0x20C4) listening for uid 1000, a
// connection to it, a closed socket of it (inode 0, listed with uid 0), 8089 (0x1F99) on
// every address for uid 0, 8188 (0x1FFC) only on 127.0.0.2, and a malformed line.
const char* const kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:20C4 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 51234 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:D3A2 0100007F:20C4 01 00000000:00000000 00:00000000 00000000  1001        0 51240 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:20C4 0100007F:D3A4 06 00000000:00000000 03:00000F2E 00000000     0        0 0 3 "
    "0000000000000000\n"
    "   3: 00000000:1F99 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 61000 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   4: 0200007F:1FFC 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 61001 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   5: garbage\n";

// From /proc/net/tcp6: [::1]:8388 for uid 1001 (no connection to 127.0.0.1 reaches it),
// [::]:8189 (0x1FFD) for uid 1001, ::ffff:127.0.0.1:8190 (0x1FFE) for uid 1000, and a
// listening entry with inode 0.
const char* const kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:20C4 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1001        0 70001 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000000000000000000000000000:1FFD 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1001        0 70002 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0000000000000000FFFF00000100007F:1FFE 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1000        0 70003 1 0000000000000000 100 0 0 10 0\n"
    "   3: 0000000000000000FFFF00000100007F:1FFF 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1001        0 0 1 0000000000000000 100 0 0 10 0\n";
}  // namespace

TEST(SocketTable, ParsesEntriesAndSkipsTheRest) {
    auto e = parse_socket_table(kTcp);
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].local_address, "0100007F");
    EXPECT_EQ(e[0].local_port, 8388);
    EXPECT_EQ(e[0].state, 0x0A);
    EXPECT_EQ(e[0].uid, 1000u);
    EXPECT_EQ(e[0].inode, 51234u);
    EXPECT_EQ(e[2].state, 0x06);
    EXPECT_EQ(e[2].inode, 0u);
    EXPECT_EQ(parse_socket_table(kTcp6).size(), 4u);
    EXPECT_TRUE(parse_socket_table("").empty());
}

TEST(SocketTable, HolderOfAPort) {
    auto entries = parse_socket_table(kTcp);
    auto six = parse_socket_table(kTcp6);
    entries.insert(entries.end(), six.begin(), six.end());
    struct Case {
        int port;
        std::uint32_t uid;
        PortHolder want;
    } cases[] = {
        {8388, 1000, PortHolder::Us},      // the [::1] listener never gets a connection to 127.0.0.1
        {8388, 1001, PortHolder::Other},   // the connection and the closed socket count for nothing
        {8089, 0, PortHolder::Us},         // 0.0.0.0
        {8089, 1000, PortHolder::Other},   // root is not us
        {8188, 1001, PortHolder::Nobody},  // 127.0.0.2 only
        {8189, 1000, PortHolder::Other},   // [::] takes IPv4 too
        {8190, 1000, PortHolder::Us},      // ::ffff:127.0.0.1
        {8191, 1000, PortHolder::Nobody},  // closed (inode 0), whatever its uid
        {8192, 1000, PortHolder::Nobody},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + " as " + std::to_string(c.uid));
        EXPECT_EQ(port_holder_in(entries, c.port, c.uid), c.want);
    }
    // Any other user's listener among ours makes the port another user's.
    auto both = parse_socket_table(
        "0: 0100007F:1F99 00000000:0000 0A 00000000:00000000 00:00000000 00000000 7 0 5 1\n"
        "1: 00000000:1F99 00000000:0000 0A 00000000:00000000 00:00000000 00000000 8 0 6 1\n");
    EXPECT_EQ(port_holder_in(both, 8089, 7), PortHolder::Other);
    EXPECT_STREQ(port_holder_name(PortHolder::Other), "other");
    EXPECT_STREQ(port_holder_name(PortHolder::Us), "ours");
}

TEST(SocketTable, LiveTableNamesTheListener) {
    const int port = kltest::free_port();
    EXPECT_EQ(loopback_port_holder(port), PortHolder::Nobody);
    {
        int fd = kltest::listen_on_loopback(port);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(loopback_port_holder(port), PortHolder::Us);
        ::close(fd);
    }
    if (!kltest::setpriv_for_other_user()) GTEST_SKIP() << "needs root and setpriv to act as a second user";
    kltest::OtherUserServer other(port);
    EXPECT_TRUE(other.listening());
    EXPECT_EQ(loopback_port_holder(port), PortHolder::Other);
}
