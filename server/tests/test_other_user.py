"""app.py on a machine shared with other users: it serves only its own user, takes a
running ComfyUI only from its own user, and no client can hold it up or fill its memory."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from .support import OTHER, CAN_SWITCH_USER, AppCase, app, as_other_user, readable_to_all, wait_for

import app_comfy  # noqa: E402
import app_peer  # noqa: E402


SEND_AND_READ = """
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
try:
    s.sendall(sys.argv[2].encode("ascii").replace(b"|", b"\\r\\n"))
    out = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        out += chunk
except ConnectionResetError:
    pass
print(repr(out[:12]))
"""


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


@unittest.skipUnless(CAN_SWITCH_USER, "needs root and setpriv to act as a second user")
class OtherUserTest(AppCase, unittest.TestCase):
    def setUp(self):
        self.start_app()
        self.port = self.server.server_address[1]

    def test_other_users_requests_are_refused_ours_are_served(self):
        request = "POST /api/set_comfyui_path HTTP/1.1|Host: 127.0.0.1|Content-Length: 2|Connection: close||{}"
        for path in ("/api/list_workflows", "/api/capture_screen"):
            with self.subTest(path=path):
                get = "GET %s HTTP/1.1|Host: 127.0.0.1|Connection: close||" % path
                self.assertEqual(as_other_user(SEND_AND_READ, self.port, get), "b''")
        self.assertEqual(as_other_user(SEND_AND_READ, self.port, request), "b''")
        self.assertEqual(self.call("/api/list_workflows")[0], 200)

    def test_other_users_comfyui_is_not_taken(self):
        shutil.rmtree(self.tmp + "-shared", ignore_errors=True)
        folder = os.path.join(self.tmp + "-shared", "ComfyUI")
        self.addCleanup(shutil.rmtree, self.tmp + "-shared", True)
        os.makedirs(os.path.join(folder, "comfy"))
        with open(os.path.join(folder, "main.py"), "w") as f:
            f.write("import time\ntime.sleep(60)\n")
        readable_to_all(folder)
        os.chmod(os.path.join(folder, "main.py"), 0o644)

        def run(prefix):
            proc = subprocess.Popen(prefix + [sys.executable, "main.py", "--port", "1"], cwd=folder)
            self.addCleanup(proc.wait)
            self.addCleanup(proc.kill)
            # Once the interpreter runs: until then setpriv runs as us.
            started = (sys.executable + "\0").encode()
            self.assertTrue(wait_for(lambda: read_bytes("/proc/%d/cmdline" % proc.pid).startswith(started)))
            return proc

        other = run(OTHER)
        self.assertNotEqual(app_comfy.running_comfyui_dir(), folder)
        other.kill()
        # The same process as our own user is taken.
        run([])
        self.assertEqual(app_comfy.running_comfyui_dir(), folder)


class ProcessTrustTest(unittest.TestCase):
    """Which processes in a /proc tree count as a running ComfyUI."""

    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="kq7-trust-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.proc = os.path.join(self.tmp, "proc")
        os.makedirs(os.path.join(self.proc, "self", "ns"))
        os.symlink("net:[1]", os.path.join(self.proc, "self", "ns", "net"))

    def comfyui(self, name, main_mode=0o644):
        folder = os.path.join(self.tmp, name, "ComfyUI")
        os.makedirs(os.path.join(folder, "comfy"))
        with open(os.path.join(folder, "main.py"), "w") as f:
            f.write("")
        os.chmod(os.path.join(folder, "main.py"), main_mode)
        return folder

    def process(self, pid, folder, net="net:[1]", exe=sys.executable, owner=None):
        d = os.path.join(self.proc, str(pid))
        os.makedirs(os.path.join(d, "ns"))
        with open(os.path.join(d, "cmdline"), "wb") as f:
            f.write(b"python3\0main.py\0")
        os.symlink(folder, os.path.join(d, "cwd"))
        os.symlink(exe, os.path.join(d, "exe"))
        if net:
            os.symlink(net, os.path.join(d, "ns", "net"))
        if owner is not None:
            os.chown(d, owner, owner)

    def test_only_our_own_unchangeable_comfyui_counts(self):
        writable_exe = os.path.join(self.tmp, "open", "python3")
        os.makedirs(os.path.dirname(writable_exe))
        shutil.copy(sys.executable, writable_exe)
        os.chmod(writable_exe, 0o777)
        cases = [
            ("ours", {}, 0o644, True),
            ("network namespace unreadable", {"net": None}, 0o644, False),
            ("interpreter writable by others", {"exe": writable_exe}, 0o644, False),
            ("main.py writable by others", {}, 0o646, False),
        ]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            cases.append(("another user's process", {"owner": 65534}, 0o644, False))
        for n, (name, kw, mode, counts) in enumerate(cases):
            with self.subTest(name):
                folder = self.comfyui("c%d" % n, mode)
                self.process(100 + n, folder, **kw)
                self.assertEqual(app_comfy.running_comfyui_dir(self.proc), folder if counts else None)
                shutil.rmtree(os.path.join(self.proc, str(100 + n)))

    def test_a_folder_others_can_write_is_not_ours(self):
        folder = os.path.join(self.tmp, "shared")
        os.makedirs(folder)
        path = os.path.join(folder, "main.py")
        open(path, "w").close()
        self.assertTrue(app_comfy.only_we_can_change(path))
        os.chmod(folder, 0o777)
        self.assertFalse(app_comfy.only_we_can_change(path))
        os.chmod(folder, 0o1777)  # sticky, as /tmp: others cannot replace our file
        self.assertTrue(app_comfy.only_we_can_change(path))


class PeerTableTest(unittest.TestCase):
    def test_socket_table_rows(self):
        folder = tempfile.mkdtemp(prefix="kq7-net-")
        self.addCleanup(shutil.rmtree, folder, True)
        head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        with open(os.path.join(folder, "tcp"), "w") as f:
            f.write(head)
            f.write("   0: 0100007F:20C4 0100007F:B5A2 01 00000000:00000000 00:00000000 00000000     0 0 1 1\n")
            f.write("   1: 0100007F:B5A2 0100007F:20C4 01 00000000:00000000 00:00000000 00000000  1000 0 2 1\n")
        with open(os.path.join(folder, "tcp6"), "w") as f:
            f.write(head)
            f.write(
                "   0: 0000000000000000FFFF00000100007F:B5A3 0000000000000000FFFF00000100007F:20C4 01 "
                "00000000:00000000 00:00000000 00000000  1001 0 3 1\n"
            )
        cases = [
            ((("127.0.0.1", 0xB5A2), ("127.0.0.1", 8388)), 1000),
            ((("127.0.0.1", 8388), ("127.0.0.1", 0xB5A2)), 0),
            ((("127.0.0.1", 0xB5A3), ("127.0.0.1", 8388)), 1001),
            ((("127.0.0.1", 1), ("127.0.0.1", 8388)), None),
        ]
        for (local, remote), uid in cases:
            with self.subTest(local=local):
                self.assertEqual(app_peer.socket_owner(local, remote, folder), uid)
        self.assertFalse(app_peer.peer_is_own_user(("127.0.0.1", 1), ("127.0.0.1", 8388), folder))


class RequestLimitTest(AppCase, unittest.TestCase):
    def setUp(self):
        self.start_app()
        self.port = self.server.server_address[1]

    def trickle(self, head, lines, every=0.1, seconds=10.0):
        """Sends head, then one of lines every `every` seconds; returns (seconds until the
        server ended the connection, what it sent)."""
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as sock:
            sock.sendall(head)
            sock.settimeout(every)
            out = b""
            n = 0
            while time.monotonic() - started < seconds:
                try:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    out += chunk
                except socket.timeout:
                    try:
                        sock.sendall(lines[n % len(lines)])
                    except OSError:
                        break
                    n += 1
                except ConnectionResetError:
                    break
            return time.monotonic() - started, out

    def test_slow_headers_and_bodies_are_cut_off(self):
        self.server.header_timeout = self.server.body_timeout = 1.0
        cases = [
            ("headers", b"GET /api/batch_status HTTP/1.1\r\n", [b"X-Slow: 1\r\n"]),
            ("body", b"POST /api/log_frontend HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", [b" "]),
        ]
        for name, head, lines in cases:
            with self.subTest(name):
                took, _ = self.trickle(head, lines)
                # Every piece comes well within the idle limit; the whole never does.
                self.assertLess(took, 8.0)
                self.assertGreaterEqual(took, 0.9)
        # Requests that come in time are served as before.
        self.assertEqual(self.call("/api/batch_status")[0], 200)

    def test_json_bodies_past_the_cap_are_refused_with_413(self):
        head = "POST /api/log_frontend HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as sock:
            sock.sendall((head % (app.MAX_JSON_BODY + 1)).encode("ascii"))
            self.assertTrue(sock.recv(100).startswith(b"HTTP/1.1 413"))
        body = json.dumps({"message": "z" * (app.MAX_JSON_BODY - 100)}).encode("utf-8")
        self.assertEqual(self.call("/api/log_frontend", body)[0], 200)
