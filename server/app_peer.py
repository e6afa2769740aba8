"""Who is at the other end of a loopback connection.

Any local user can connect to a port on 127.0.0.1; only the user's own processes may
use this server. On Linux the kernel's socket table (/proc/net/tcp, tcp6) names the
owner of the connecting socket.
"""

import os
import socket
import struct


def _address(hex_text):
    """'0100007F:1F90' (or its tcp6 form) as ('127.0.0.1', 8080); an IPv4-mapped IPv6
    address reads as its IPv4 form."""
    addr, port = hex_text.split(":")
    raw = bytes.fromhex(addr)
    # The kernel prints each 32-bit word of the address as a number in the machine's byte order.
    words = struct.unpack(">%dI" % (len(raw) // 4), raw)
    packed = b"".join(struct.pack("=I", w) for w in words)
    if len(packed) == 4:
        host = socket.inet_ntop(socket.AF_INET, packed)
    else:
        host = socket.inet_ntop(socket.AF_INET6, packed)
        if host.startswith("::ffff:") and "." in host:
            host = host[len("::ffff:") :]
    return host, int(port, 16)


LISTEN = "0A"


def _live_sockets(proc_net):
    """(local, remote, state, uid) of each socket in the table that a process still
    holds. A socket already closed (inode 0) is listed with uid 0 whoever owned it:
    it names nobody."""
    for name in ("tcp", "tcp6"):
        try:
            with open(os.path.join(proc_net, name), "r", encoding="ascii", errors="replace") as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) < 10 or fields[9] == "0":
                continue
            try:
                yield _address(fields[1]), _address(fields[2]), fields[3], int(fields[7])
            except (ValueError, OSError, struct.error):
                continue


def socket_owner(local, remote, proc_net="/proc/net"):
    """The user id owning the live socket whose own end is `local` and whose other end
    is `remote` ((host, port) pairs), or None when the table holds no such socket."""
    for own_end, other_end, _, uid in _live_sockets(proc_net):
        if own_end == local and other_end == remote:
            return uid
    return None


# Listening addresses that take a connection to 127.0.0.1.
_REACHES_LOOPBACK = ("127.0.0.1", "0.0.0.0", "::")


def listener_owners(port, proc_net="/proc/net"):
    """The user ids of the sockets listening where a connection to 127.0.0.1:port
    lands."""
    return {
        uid
        for local, _, state, uid in _live_sockets(proc_net)
        if state == LISTEN and local[1] == port and local[0] in _REACHES_LOOPBACK
    }


def listener_is_ours(port, proc_net="/proc/net"):
    """True when every socket listening for 127.0.0.1:port is our own user's or root's
    (as a container's published port is), False when one is another user's, None when
    nothing listens there. Without a socket table (Windows) a listener is taken as ours."""
    if not hasattr(os, "geteuid"):
        return True
    owners = listener_owners(port, proc_net)
    if not owners:
        return None
    return owners <= {os.geteuid(), 0}


def peer_is_own_user(client_address, server_address, proc_net="/proc/net"):
    """True when the process at client_address (a loopback connection to
    server_address) runs as our own user. Where the socket table cannot tell, the
    peer is not taken as ours."""
    if not hasattr(os, "geteuid"):
        # No socket table to read (Windows): the peer is not checked there.
        return True
    uid = socket_owner(tuple(client_address[:2]), tuple(server_address[:2]), proc_net)
    return uid is not None and uid == os.geteuid()
