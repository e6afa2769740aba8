"""What app.py runs, adopts, trusts and writes must be ours: another user's folder,
server, listener or planted link gets nothing of ours, and the user is told why."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from .support import (
    CAN_SWITCH_USER,
    OTHER,
    SERVER_DIR,
    AppCase,
    app,
    as_other_user,
    free_port,
    readable_to_all,
    served_file,
)

import app_folders  # noqa: E402
import app_peer  # noqa: E402
import app_runs  # noqa: E402

# Listens on 127.0.0.1:<port> and prints how many bytes each connection sent; answers
# any request with an empty JSON object.
RECORDING_SERVER = """
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(5)
    try:
        data = c.recv(65536)
    except OSError:
        data = b""
    if data:
        c.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Type: application/json\\r\\nContent-Length: 2\\r\\n"
                  b"Connection: close\\r\\n\\r\\n{}")
    print("got %d" % len(data), flush=True)
    c.close()
"""

LISTEN_ON_IPV6_LOOPBACK = """
import socket, sys, time
s = socket.socket(socket.AF_INET6)
s.bind(("::1", int(sys.argv[1])))
s.listen(1)
print("ready", flush=True)
time.sleep(60)
"""

# A stand-in ComfyUI main.py: notes that it ran, then answers every GET on its --port.
STANDING_COMFYUI = """
import http.server, sys
open(%r, "w").write("ran")


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, *a):
        pass


http.server.HTTPServer(("127.0.0.1", int(sys.argv[sys.argv.index("--port") + 1])), Handler).serve_forever()
"""

OTHER_USERS_PORT = "ポート %d は別のユーザーのプログラムが使用しています"
NOT_OURS = "他のユーザーが変更できるため実行しません"


def started(test, prefix, code, *args):
    """A Python process (as us, or as the other user with OTHER) that has printed 'ready'."""
    proc = subprocess.Popen(
        prefix + [sys.executable, "-c", code] + [str(a) for a in args],
        stdout=subprocess.PIPE,
        cwd="/",
    )
    test.addCleanup(proc.stdout.close)
    test.addCleanup(proc.wait)
    test.addCleanup(proc.kill)
    test.assertEqual(proc.stdout.readline().strip(), b"ready")
    return proc


def comfyui_folder(parent, main_code="", owner=None):
    folder = os.path.join(parent, "ComfyUI")
    os.makedirs(os.path.join(folder, "comfy"))
    with open(os.path.join(folder, "main.py"), "w") as f:
        f.write(main_code)
    if owner is not None:
        for path in (folder, os.path.join(folder, "comfy"), os.path.join(folder, "main.py")):
            os.chown(path, owner, owner)
    return folder


@unittest.skipUnless(CAN_SWITCH_USER, "needs root and setpriv to act as a second user")
class OtherUsersThingsTest(AppCase, unittest.TestCase):
    def setUp(self):
        self.start_app()
        self.port = self.server.server_address[1]

    def test_a_page_that_another_user_serves_on_localhost_gets_no_trust(self):
        started(self, OTHER, LISTEN_ON_IPV6_LOOPBACK, self.port)
        own = "http://127.0.0.1:%d" % self.port
        for origin, status, echoed in [("http://localhost:%d" % self.port, 403, None), (own, 200, own)]:
            with self.subTest(origin=origin):
                got, hdrs, _ = self.call("/api/list_workflows", headers={"Origin": origin})
                self.assertEqual((got, hdrs.get("Access-Control-Allow-Origin")), (status, echoed))
        got, _, _ = self.call(
            "/api/set_comfyui_path", {"comfyui_dir": self.tmp}, headers={"Origin": "http://localhost:%d" % self.port}
        )
        self.assertEqual(got, 403)

    def test_another_users_comfyui_folder_is_not_run_and_the_answer_says_why(self):
        shared = tempfile.mkdtemp(prefix="kq7-shared-")
        self.addCleanup(shutil.rmtree, shared, True)
        os.chmod(shared, 0o755)
        marker = os.path.join(self.tmp, "ran")
        folder = comfyui_folder(shared, "open(%r, 'w').write('ran')\n" % marker, owner=65534)
        main = os.path.join(folder, "main.py")

        status, _, text = self.call("/api/set_comfyui_path", {"comfyui_dir": folder})
        self.assertEqual(status, 400)
        self.assertIn(NOT_OURS, text)
        self.assertIn(main, text)

        # Saved before (or by hand): the start refuses it and names it in the dialog's record.
        self.server.store.update(comfyui_dir=folder)
        status, _, record = self.call("/api/start_comfyui", {"port": str(free_port())})
        self.assertEqual(status, 404)
        self.assertEqual(record["error_type"], "comfyui_not_found")
        self.assertIn("%s: %s" % (folder, NOT_OURS), record["message"])
        self.assertIsNone(self.server.comfy.proc)
        self.assertFalse(os.path.exists(marker))

        def answer():
            # The program's own question, as it asks it: the saved folder of this user.
            res = subprocess.run(
                [sys.executable, os.path.join(SERVER_DIR, "app.py"), "--comfyui-folder"],
                stdout=subprocess.PIPE,
                env=dict(os.environ, HOME=self.tmp),
                cwd=self.tmp,
                check=True,
            )
            return json.loads(res.stdout.decode("utf-8"))["comfyui_dir"]

        self.assertEqual(answer(), "")
        # The search goes on to the next place, and the start's answer names the one passed over.
        ours_ran = os.path.join(self.tmp, "ours-ran")
        own = comfyui_folder(self.tmp, STANDING_COMFYUI % ours_ran)
        self.assertEqual(answer(), own)
        places = [(app_folders.PLACE_SAVED, folder), (app_folders.PLACE_HOME, own)]
        with mock.patch.object(self.server, "comfyui_places", return_value=places):
            status, _, reply = self.call("/api/start_comfyui", {"port": str(free_port())})
        self.assertEqual(status, 200)
        self.assertIn("使用しないフォルダー %s: %s" % (folder, NOT_OURS), reply["message"])
        self.assertEqual(self.server.comfy.folder, own)
        self.assertTrue(os.path.exists(ours_ran))
        self.assertFalse(os.path.exists(marker))

    def test_another_users_server_on_the_comfyui_port_is_not_adopted_and_gets_nothing(self):
        our_folder = comfyui_folder(self.tmp, "open(%r, 'w').write('ran')\n" % os.path.join(self.tmp, "ran"))
        self.server.store.update(comfyui_dir=our_folder)
        for who, prefix in (("ours", []), ("another user's", OTHER)):
            with self.subTest(who):
                port = free_port()
                proc = started(self, prefix, RECORDING_SERVER, port)
                self.server.comfy_port = port
                status = self.call("/api/check_comfyui_status")
                start = self.call("/api/start_comfyui", {"port": str(port)})
                history = self.call("/api/get_comfyui_history")
                saved = self.call(
                    "/api/save_image", {"filename": "a.png", "outputFolder": self.tmp, "destFilename": "b.png"}
                )
                self.server.launch()
                proc.kill()
                sent = [int(line.split()[1]) for line in proc.stdout.read().decode().split("\n") if line]
                if prefix:
                    self.assertEqual(sum(sent), 0)
                    record = status[2]
                    self.assertEqual((status[0], record["error_type"]), (409, "comfyui_other_user"))
                    self.assertIn(OTHER_USERS_PORT % port, record["message"])
                    self.assertEqual((start[0], start[2]), (409, record))
                    for got, text in (history[::2], saved[::2]):
                        self.assertEqual(got, 502)
                        self.assertIn(OTHER_USERS_PORT % port, text)
                else:
                    # The status probe may also open a bare connection (no bytes) when the server is slow.
                    self.assertGreater(sum(sent), 0)
                    self.assertEqual(status[::2], (200, True))
                    self.assertEqual(start[0], 200)
                    self.assertIn("既に起動しています", start[2]["message"])
                    self.assertEqual(history[0], 200)
                # Neither one is taken for a port to start ComfyUI on.
                self.assertIsNone(self.server.comfy.proc)

    def test_another_users_link_as_the_partial_download_is_not_followed(self):
        root = tempfile.mkdtemp(prefix="kq7-dl-")
        self.addCleanup(shutil.rmtree, root, True)
        url = served_file(self, root, "m.bin", b"x" * 100000)
        models = os.path.join(root, "models")
        # A models folder others can write to.
        os.makedirs(os.path.join(models, "checkpoints"))
        readable_to_all(models)
        os.chmod(os.path.join(models, "checkpoints"), 0o777)
        victim = os.path.join(self.tmp, "profile")
        with open(victim, "wb") as f:
            f.write(b"keep")
        part = os.path.join(models, "checkpoints", "m.bin.part")
        as_other_user("import os, sys; os.symlink(sys.argv[1], sys.argv[2])", victim, part)

        dl = app_runs.ModelDownload()
        self.assertTrue(dl.start(models, "m.bin", "checkpoints", url)[0])
        dl.wait(20)
        rec = dl.record()
        self.assertEqual(rec["status"], "error")
        self.assertIn(part, rec["message"])
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"keep")
        self.assertTrue(os.path.islink(part))
        self.assertFalse(os.path.lexists(os.path.join(models, "checkpoints", "m.bin")))


class DownloadFileTest(unittest.TestCase):
    def test_partial_file_is_new_and_a_link_at_the_target_is_replaced_not_followed(self):
        root = tempfile.mkdtemp(prefix="kq7-part-")
        self.addCleanup(shutil.rmtree, root, True)
        victim = os.path.join(root, "victim")
        with open(victim, "wb") as f:
            f.write(b"keep")
        # Left by an earlier try: our own file is written anew.
        left = os.path.join(root, "left.part")
        with open(left, "wb") as f:
            f.write(b"old contents")
        with app_runs.open_new_file(left) as f:
            f.write(b"new")
        with open(left, "rb") as f:
            self.assertEqual(f.read(), b"new")
        # A link under the partial name is refused, whatever it leads to.
        link = os.path.join(root, "link.part")
        os.symlink(victim, link)
        with self.assertRaises(OSError):
            app_runs.open_new_file(link)
        dangling = os.path.join(root, "dangling.part")
        os.symlink(os.path.join(root, "new-file"), dangling)
        with self.assertRaises(OSError):
            app_runs.open_new_file(dangling)
        self.assertFalse(os.path.exists(os.path.join(root, "new-file")))
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"keep")


class FolderTrustTest(unittest.TestCase):
    """Which ComfyUI folders of ours are run: none whose code or interpreter others can change."""

    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="kq7-folder-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.writable_python = os.path.join(self.tmp, "open", "python3")
        os.makedirs(os.path.dirname(self.writable_python))
        shutil.copy(sys.executable, self.writable_python)
        os.chmod(self.writable_python, 0o777)

    def venv_python(self, folder, target):
        os.makedirs(os.path.join(folder, ".venv", "bin"))
        os.symlink(target, os.path.join(folder, ".venv", "bin", "python3"))
        return os.path.join(folder, ".venv", "bin", "python3")

    def test_code_and_interpreter_others_can_change_refuse_the_folder(self):
        def main_writable(folder):
            os.chmod(os.path.join(folder, "main.py"), 0o646)
            return os.path.join(folder, "main.py")

        def comfy_writable(folder):
            os.chmod(os.path.join(folder, "comfy"), 0o777)
            return os.path.join(folder, "comfy")

        cases = [
            ("ours, system interpreter", lambda f: None),
            ("ours, own environment", lambda f: self.venv_python(f, sys.executable) and None),
            ("main.py writable by others", main_writable),
            ("comfy package writable by others", comfy_writable),
            ("environment's interpreter writable by others", lambda f: self.venv_python(f, self.writable_python)),
        ]
        for n, (name, change, *_) in enumerate(cases):
            with self.subTest(name):
                folder = comfyui_folder(os.path.join(self.tmp, "c%d" % n))
                refused_path = change(folder)
                problem = app_folders.comfyui_dir_problem(folder)
                if refused_path is None:
                    self.assertIsNone(problem)
                    self.assertEqual(app_folders.find_comfyui_dir([folder]), folder)
                else:
                    self.assertIn(NOT_OURS, problem)
                    self.assertIn(refused_path, problem)
                    good = comfyui_folder(os.path.join(self.tmp, "next%d" % n))
                    self.assertEqual(app_folders.find_comfyui_dir([folder, good]), good)
                    self.assertEqual(app_folders.refused_comfyui_dirs([folder, good]), [(folder, problem)])


def table_row(n, local, remote, state, uid, inode):
    return "%4d: %s %s %s 00000000:00000000 00:00000000 00000000 %5d 0 %d 1\n" % (n, local, remote, state, uid, inode)


class SocketTableTest(unittest.TestCase):
    HEAD = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"

    def table(self, tcp=(), tcp6=()):
        folder = tempfile.mkdtemp(prefix="kq7-net-")
        self.addCleanup(shutil.rmtree, folder, True)
        for name, rows in (("tcp", tcp), ("tcp6", tcp6)):
            with open(os.path.join(folder, name), "w") as f:
                f.write(self.HEAD + "".join(table_row(n, *row) for n, row in enumerate(rows)))
        return folder

    def test_a_closed_socket_names_nobody_even_to_root(self):
        # A client that closed at once: the kernel lists its end with uid 0 and inode 0.
        net = self.table(tcp=[("0100007F:B5A4", "0100007F:20C4", "06", 0, 0)])
        self.assertIsNone(app_peer.socket_owner(("127.0.0.1", 0xB5A4), ("127.0.0.1", 8388), net))
        self.assertFalse(app_peer.peer_is_own_user(("127.0.0.1", 0xB5A4), ("127.0.0.1", 8388), net))
        live = self.table(tcp=[("0100007F:B5A4", "0100007F:20C4", "01", os.geteuid(), 7)])
        self.assertTrue(app_peer.peer_is_own_user(("127.0.0.1", 0xB5A4), ("127.0.0.1", 8388), live))

    def test_the_listener_decides_whose_server_is_on_a_port(self):
        me, other = os.geteuid(), os.geteuid() + 1
        port = "1FFC"  # 8188
        anywhere6 = "00000000000000000000000000000000"
        cases = [
            ("nothing listens", [], [], None),
            ("our listener", [("0100007F:" + port, "00000000:0000", "0A", me, 5)], [], True),
            ("another user's listener", [("0100007F:" + port, "00000000:0000", "0A", other, 5)], [], False),
            ("root's listener", [("0100007F:" + port, "00000000:0000", "0A", 0, 5)], [], True),
            (
                "another user's on every address beside ours",
                [("0100007F:" + port, "00000000:0000", "0A", me, 5)],
                [(anywhere6 + ":" + port, anywhere6 + ":0000", "0A", other, 6)],
                False,
            ),
            ("another user's on 0.0.0.0", [("00000000:" + port, "00000000:0000", "0A", other, 5)], [], False),
            ("a listener on another address", [("0200007F:" + port, "00000000:0000", "0A", other, 5)], [], None),
            ("a connection, not a listener", [("0100007F:" + port, "0100007F:B5A4", "01", other, 5)], [], None),
            ("a closed listener", [("0100007F:" + port, "00000000:0000", "0A", other, 0)], [], None),
        ]
        for name, tcp, tcp6, ours in cases:
            with self.subTest(name):
                self.assertEqual(app_peer.listener_is_ours(8188, self.table(tcp, tcp6)), ours)


@unittest.skipUnless(hasattr(os, "geteuid"), "file modes are POSIX")
class PrivateFilesTest(AppCase, unittest.TestCase):
    def modes(self):
        found = {}
        for folder, dirs, files in os.walk(self.state):
            for name in dirs + files:
                path = os.path.join(folder, name)
                found[os.path.relpath(path, self.state)] = stat.S_IMODE(os.lstat(path).st_mode)
        return found

    def test_the_folder_and_every_file_app_py_keeps_are_ours_alone(self):
        self.start_app()
        # Left open by an earlier version: tightened at the next start.
        os.chmod(self.state, 0o755)
        os.makedirs(os.path.join(self.state, "presets"), 0o755)
        for name in ("app_server_state.json", "frontend.log", "comfyui.log", "presets/presets_jp.json"):
            with open(os.path.join(self.state, name), "w") as f:
                f.write("{}")
            os.chmod(os.path.join(self.state, name), 0o644)
        again = app.AppServer(("127.0.0.1", 0), self.workflows, self.public, self.state)
        again.server_close()
        self.assertEqual(stat.S_IMODE(os.stat(self.state).st_mode), 0o700)
        self.assertEqual(set(self.modes().values()), {0o700, 0o600})

        # And what it writes from then on.
        shutil.rmtree(self.state)
        os.makedirs(self.state, 0o755)
        self.call("/api/log_frontend", {"message": "a line"})
        self.call("/api/save_prompt_assistant_visibility", {"visible": True})
        for _ in range(2):  # the second save keeps the first as .bak
            self.call("/api/save_presets?lang=jp", {"presets": []})
        folder = comfyui_folder(self.tmp)
        self.server.comfy.start(folder, 9).wait(30)
        found = self.modes()
        self.assertEqual(
            set(found),
            {
                "frontend.log",
                "app_server_state.json",
                "presets",
                "presets/presets_jp.json",
                "presets/presets_jp.json.bak",
                "comfyui.log",
            },
        )
        self.assertEqual({name: mode for name, mode in found.items() if mode != 0o600}, {"presets": 0o700})
