"""A loopback server for the tests of another user's program on one of our ports.

Run as that user: listens on 127.0.0.1:<port>, appends every byte it receives to
<received> (created empty once it listens) and answers a request with an empty JSON object.
"""

import socket
import sys

port, received = int(sys.argv[1]), sys.argv[2]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(16)
open(received, "ab").close()
while True:
    c, _ = s.accept()
    c.settimeout(2)
    try:
        data = c.recv(65536)
    except OSError:
        data = b""
    with open(received, "ab") as f:
        f.write(data)
    if data:
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
    c.close()
