"""app.py against abuse: what it serves inline, what a GET may change, which ComfyUI
folder it accepts, its state file, parallel saves, and its connection handling."""

import contextlib
import io
import json
import os
import socket
import threading
import unittest

from . import support
from .support import AppCase, app

import app_runs  # noqa: E402


def raw_exchange(port, data, timeout=10.0):
    """Sends raw bytes on one connection; returns everything the server sent until it closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        out = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
    return out


def request(path, body=b"", method="POST", extra=""):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n%s\r\n" % (method, path, len(body), extra)
    return head.encode("ascii") + body


class ServedTypesTest(AppCase, unittest.TestCase):
    def setUp(self):
        self.start_app_with_stub_comfy()

    def test_only_media_is_shown_inline(self):
        cases = [
            ("a.png", "image/png", None),
            ("clip.MP4", "video/mp4", None),
            ("track.flac", "audio/flac", None),
            ("page.html", "application/octet-stream", "attachment"),
            ("drawing.svg", "application/octet-stream", "attachment"),
            ("code.js", "application/octet-stream", "attachment"),
            ("noext", "application/octet-stream", "attachment"),
        ]
        for name, ctype, disposition in cases:
            with self.subTest(name=name):
                status, hdrs, _ = self.call("/view?filename=%s&subfolder=&type=input" % name)
                self.assertEqual(status, 200)
                self.assertEqual(hdrs["Content-Type"], ctype)
                self.assertEqual((hdrs.get("Content-Disposition") or "").split(";")[0] or None, disposition)
                self.assertEqual(hdrs["X-Content-Type-Options"], "nosniff")
                self.assertEqual(hdrs["Content-Security-Policy"], "sandbox")

    def test_download_name_keeps_the_file_name(self):
        _, hdrs, _ = self.call("/view?filename=%E7%B5%B5.html&type=output")
        self.assertEqual(hdrs["Content-Disposition"], "attachment; filename*=UTF-8''%E7%B5%B5.html")

    def test_page_files_keep_their_types(self):
        status, hdrs, _ = self.call("/index.html")
        self.assertEqual((status, hdrs["Content-Type"]), (200, "text/html; charset=utf-8"))


class NoStateByGetTest(AppCase, unittest.TestCase):
    def setUp(self):
        self.start_app()

    def test_gets_leave_the_state_file_and_port_alone(self):
        self.call("/api/save_folder_config", {"inputFolder": "/data/in", "outputFolder": "/data/out"})
        state = os.path.join(self.state, "app_server_state.json")
        with open(state, "rb") as f:
            before = f.read()
        self.server.comfy_port = 9
        for path in (
            "/api/get_comfyui_history?port=1",
            "/api/check_comfyui_status",
            "/api/get_default_folders",
            "/api/get_selected_studio",
            "/api/get_comfyui_info",
            "/api/detected_models",
            "/api/batch_status",
            "/api/set_comfyui_path?comfyui_dir=/tmp",
            "/api/save_folder_config",
        ):
            with self.subTest(path=path):
                self.call(path)
        self.assertEqual(self.server.comfy_port, 9)
        with open(state, "rb") as f:
            self.assertEqual(f.read(), before)


class ComfyFolderTest(AppCase, unittest.TestCase):
    def setUp(self):
        self.start_app()

    def make_comfyui(self, *parts, package=True):
        folder = os.path.join(self.tmp, *parts)
        os.makedirs(os.path.join(folder, "comfy") if package else folder, exist_ok=True)
        with open(os.path.join(folder, "main.py"), "w") as f:
            f.write("print('comfy')\n")
        return folder

    def test_only_a_real_comfyui_outside_its_data_folders(self):
        real = self.make_comfyui("ComfyUI")
        cases = [
            ("no comfy package", self.make_comfyui("bare", package=False), 400),
            ("in the input folder", self.make_comfyui("ComfyUI", "input", "evil"), 400),
            ("deep in the output folder", self.make_comfyui("ComfyUI", "output", "a", "b"), 400),
            ("in the temp folder", self.make_comfyui("ComfyUI", "temp", "x"), 400),
            ("in the user folder", self.make_comfyui("ComfyUI", "user", "default", "x"), 400),
            ("relative path", "ComfyUI", 400),
            ("ComfyUI itself", real, 200),
        ]
        log = io.StringIO()
        with contextlib.redirect_stderr(log):
            for name, folder, want in cases:
                with self.subTest(name):
                    self.assertEqual(self.call("/api/set_comfyui_path", {"comfyui_dir": folder})[0], want)
        self.assertEqual(self.call("/api/get_comfyui_info")[2]["base_dir"], real)
        changes = [line for line in log.getvalue().splitlines() if "ComfyUI のフォルダーを変更しました" in line]
        self.assertEqual(len(changes), 1, log.getvalue())
        self.assertIn("(未設定) -> %s" % real, changes[0])

    def test_a_saved_folder_inside_comfyui_data_is_never_started(self):
        self.make_comfyui("ComfyUI")
        planted = self.make_comfyui("ComfyUI", "input", "planted")
        self.server.store.update(comfyui_dir=planted)
        self.assertEqual(self.call("/api/get_comfyui_info")[2]["base_dir"], "")


class StateFileTest(AppCase, unittest.TestCase):
    def setUp(self):
        self.start_app()

    def test_broken_state_is_set_aside_never_overwritten(self):
        state = os.path.join(self.state, "app_server_state.json")
        for n, broken in enumerate((b"{not json", b"[1, 2]")):
            with open(state, "wb") as f:
                f.write(broken)
            self.assertEqual(self.call("/api/save_prompt_assistant_visibility", {"visible": False})[0], 200)
            aside = state + (".bad" if n == 0 else ".bad.1")
            with open(aside, "rb") as f:
                self.assertEqual(f.read(), broken)
        with open(state, encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"show_prompt_assistant": False})

    def test_leftover_temporary_files_are_removed_at_start(self):
        os.makedirs(os.path.join(self.state, "presets"))
        left = [os.path.join(self.state, ".tmp-abc"), os.path.join(self.state, "presets", ".tmp-def")]
        kept = os.path.join(self.state, "config.json")
        for path in left + [kept]:
            with open(path, "w") as f:
                f.write("{}")
        server = app.AppServer(("127.0.0.1", 0), self.workflows, self.public, self.state)
        server.server_close()
        self.assertEqual([os.path.exists(p) for p in left + [kept]], [False, False, True])


class ParallelSaveTest(AppCase, unittest.TestCase):
    def setUp(self):
        self.start_app_with_stub_comfy()

    def test_twenty_saves_to_one_name_give_twenty_files(self):
        dest = os.path.join(self.tmp, "saved")
        body = {
            "filename": "out.png",
            "destFilename": "same.png",
            "subfolder": "",
            "type": "output",
            "outputFolder": dest,
        }
        barrier = threading.Barrier(20)
        results = []

        def save():
            barrier.wait()
            results.append(self.call("/api/save_image", body))

        threads = [threading.Thread(target=save) for _ in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([r[0] for r in results], [200] * 20)
        self.assertEqual(len({r[2]["path"] for r in results}), 20)
        names = sorted(os.listdir(dest))
        self.assertEqual(names, sorted(["same.png"] + ["same (%d).png" % n for n in range(1, 20)]))
        for name in names:
            with open(os.path.join(dest, name), "rb") as f:
                self.assertTrue(f.read().startswith(support.PNG))

    def test_exclusive_save_without_hard_links(self):
        folder = os.path.join(self.tmp, "nolinks")
        real_link = os.link

        def refuse(*a):
            raise PermissionError(1, "no links here")

        os.link = refuse
        try:
            paths = [app_runs.save_new_file(folder, "x.png", b"%d" % n) for n in range(3)]
        finally:
            os.link = real_link
        self.assertEqual([os.path.basename(p) for p in paths], ["x.png", "x (1).png", "x (2).png"])
        self.assertEqual(sorted(os.listdir(folder)), ["x (1).png", "x (2).png", "x.png"])

    def test_a_saved_result_has_the_mode_of_a_new_file_of_the_user(self):
        dest = os.path.join(self.tmp, "modes")
        body = {"filename": "out.png", "subfolder": "", "type": "output", "outputFolder": dest}
        real_link = os.link

        def refuse(*a):
            raise PermissionError(1, "no links here")

        for mask in (0o022, 0o077, 0o002):
            for links in (True, False):
                old = os.umask(mask)
                os.link = real_link if links else refuse
                try:
                    status, _, reply = self.call("/api/save_image", body)
                finally:
                    os.link = real_link
                    os.umask(old)
                self.assertEqual(status, 200)
                mode = os.stat(reply["path"]).st_mode & 0o777
                self.assertEqual(mode, 0o666 & ~mask, (oct(mask), links))


class ConnectionTest(AppCase, unittest.TestCase):
    def setUp(self):
        self.start_app()
        self.port = self.server.server_address[1]

    def test_listen_backlog(self):
        self.assertGreaterEqual(self.server.request_queue_size, 64)

    def test_an_unread_body_is_never_taken_for_the_next_request(self):
        smuggled = request("/api/save_prompt_assistant_visibility", b'{"visible": false}')
        cases = [
            (
                "over the limit",
                request("/api/log_frontend", extra="").replace(
                    b"Content-Length: 0", b"Content-Length: %d" % (app.MAX_BODY + 1)
                )
                + smuggled,
                b"413",
            ),
            ("unknown route", request("/api/nothing", smuggled), b"404"),
            (
                "chunked",
                request("/api/log_frontend", extra="Transfer-Encoding: chunked\r\n").replace(
                    b"Content-Length: 0\r\n", b""
                )
                + b"5\r\nhello\r\n0\r\n\r\n"
                + smuggled,
                b"411",
            ),
            (
                "bad length",
                request("/api/log_frontend").replace(b"Content-Length: 0", b"Content-Length: x") + smuggled,
                b"400",
            ),
            ("refused origin", request("/api/log_frontend", smuggled, extra="Origin: http://evil.example\r\n"), b"403"),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                out = raw_exchange(self.port, data)
                self.assertTrue(out.startswith(b"HTTP/1.1 " + status), out[:200])
                self.assertEqual(out.count(b"HTTP/1.1 "), 1, out)
                self.assertIn(b"Connection: close", out)
        self.assertIsNone(self.server.store.get("show_prompt_assistant"))

    def test_a_read_body_keeps_the_connection(self):
        body = json.dumps({"message": "x" * (3 * 1024 * 1024)}).encode("utf-8")
        out = raw_exchange(
            self.port,
            request("/api/log_frontend", body)
            + request("/api/batch_status", method="GET", extra="Connection: close\r\n"),
        )
        self.assertEqual(out.count(b"HTTP/1.1 200"), 2, out[:400])

    def test_large_bodies_go_to_disk(self):
        rolled = []
        real = app.tempfile.SpooledTemporaryFile

        def spy(*a, **kw):
            f = real(*a, **kw)
            rolled.append(f)
            return f

        app.tempfile.SpooledTemporaryFile = spy
        try:
            for size in (100, 3 * 1024 * 1024):
                body = json.dumps({"message": "y" * size}).encode("utf-8")
                self.assertEqual(
                    raw_exchange(self.port, request("/api/log_frontend", body, extra="Connection: close\r\n"))[:12],
                    b"HTTP/1.1 200",
                )
        finally:
            app.tempfile.SpooledTemporaryFile = real
        self.assertEqual([f._rolled for f in rolled], [False, True])

    def test_idle_connections_are_closed(self):
        app.Handler.timeout = 0.3
        self.addCleanup(setattr, app.Handler, "timeout", app.IDLE_TIMEOUT)
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as sock:
            sock.sendall(b"GET /api/batch_status HTTP/1.1\r\n")  # and then nothing more
            self.assertEqual(sock.recv(100), b"")

    def test_connections_past_the_bound_are_closed(self):
        self.server._slots = threading.BoundedSemaphore(2)
        self.server.slot_wait = 0.2
        held = [socket.create_connection(("127.0.0.1", self.port), timeout=20) for _ in range(2)]
        try:
            for s in held:  # each takes a slot once its thread runs
                s.sendall(request("/api/batch_status", method="GET"))
                self.assertIn(b"HTTP/1.1 200", s.recv(65536))
            self.assertEqual(raw_exchange(self.port, request("/api/batch_status", method="GET")), b"")
            # A freed slot is taken by the next connection, which now waits long enough for it.
            self.server.slot_wait = 30
            held[0].close()
            out = raw_exchange(self.port, request("/api/batch_status", method="GET", extra="Connection: close\r\n"))
            self.assertTrue(out.startswith(b"HTTP/1.1 200"), out)
        finally:
            for s in held:
                s.close()

    def test_one_log_line_per_failed_request(self):
        def broken(handler):
            raise RuntimeError("boom")

        app.ROUTES[("GET", "/api/test_broken")] = broken
        self.addCleanup(app.ROUTES.pop, ("GET", "/api/test_broken"))
        cases = [
            ("/api/test_broken", "GET", {}, 500, "boom"),
            ("/api/start_comfyui", "POST", {}, 404, "ComfyUI"),
            ("/api/list_workflows", "GET", {"Origin": "http://evil.example"}, 403, "evil.example"),
        ]
        for path, method, headers, status, word in cases:
            with self.subTest(path=path):
                log = io.StringIO()
                with contextlib.redirect_stderr(log):
                    got = self.call(path, {} if method == "POST" else None, method=method, headers=headers)[0]
                lines = log.getvalue().splitlines()
                self.assertEqual(got, status)
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(str(status), lines[0])
                self.assertIn(word, lines[0])
                self.assertNotIn("Traceback", log.getvalue())
        log = io.StringIO()
        with contextlib.redirect_stderr(log):
            out = raw_exchange(self.port, b"BREW / HTTP/1.1\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 501"), out)
        self.assertEqual(len(log.getvalue().splitlines()), 1, log.getvalue())


if __name__ == "__main__":
    unittest.main()
