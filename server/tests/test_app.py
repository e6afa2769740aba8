import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from unittest import mock

from . import support
from .support import QUICK_STOP, AppCase, app, wait_for

import app_comfy  # noqa: E402  (importable once support has set the path)
import app_runs  # noqa: E402
from app_comfy import PAGE_ORIGIN  # noqa: E402


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class OriginAndHostTest(AppCase, unittest.TestCase):
    def setUp(self):
        self.start_app()

    def test_origins(self):
        own = self.base
        cases = [
            ({}, 200, None),
            ({"Origin": PAGE_ORIGIN}, 200, PAGE_ORIGIN),
            ({"Origin": "app://localhost"}, 403, None),
            ({"Origin": own}, 200, own),
            ({"Origin": "http://evil.example"}, 403, None),
            ({"Origin": "null"}, 403, None),
            ({"Origin": "http://127.0.0.1:9999"}, 403, None),
            ({"Host": "evil.example:8388"}, 403, None),
        ]
        for headers, status, echoed in cases:
            with self.subTest(headers=headers):
                got, hdrs, _ = self.call("/api/list_workflows", headers=headers)
                self.assertEqual(got, status)
                self.assertEqual(hdrs.get("Access-Control-Allow-Origin"), echoed)

    def test_preflight(self):
        ok, hdrs, _ = self.call(
            "/api/start_batch",
            method="OPTIONS",
            headers={
                "Origin": PAGE_ORIGIN,
                "Access-Control-Request-Method": "POST",
                "Access-Control-Request-Headers": "content-type",
            },
        )
        self.assertEqual(ok, 204)
        self.assertEqual(hdrs["Access-Control-Allow-Origin"], PAGE_ORIGIN)
        self.assertIn("POST", hdrs["Access-Control-Allow-Methods"])
        self.assertIn("Content-Type", hdrs["Access-Control-Allow-Headers"])
        refused, _, _ = self.call("/api/start_batch", method="OPTIONS", headers={"Origin": "http://evil.example"})
        self.assertEqual(refused, 403)


class RequestBodyAndPortTest(AppCase, unittest.TestCase):
    def setUp(self):
        self.start_app()

    def test_a_body_that_is_no_object_is_refused_by_routes_that_need_one(self):
        for body in ([], "text", 5, None):
            status, _, text = self.call("/api/start_batch", json.dumps(body).encode("utf-8"))
            self.assertEqual((status, text), (400, "バッチ設定が不正です。"), body)
        status, _, text = self.call("/api/start_batch", b"{not json")
        self.assertEqual((status, text), (400, "リクエストの JSON を読み取れません。"))

    def test_port_rule(self):
        for value, want in [(None, 8188), ("", 8188), ("8190", 8190), (8190, 8190), (" 65535 ", 65535), (1, 1)]:
            self.assertEqual(app.parse_port(value, 8188), want, value)
        for value in (0, 65536, -1, "x", "81.5", True, False, "0x10"):
            with self.assertRaises(app.HttpError) as e:
                app.parse_port(value, 8188)
            self.assertEqual((e.exception.status, str(e.exception)), (400, "ポート番号が不正です。"), value)
        status, _, text = self.call("/api/get_comfyui_history?port=70000")
        self.assertEqual((status, text), (400, "ポート番号が不正です。"))


class FilesAndStateTest(AppCase, unittest.TestCase):
    def setUp(self):
        self.start_app()

    def test_page_and_workflows(self):
        status, hdrs, body = self.call("/")
        self.assertEqual(status, 200)
        self.assertIn("studio", body)
        self.assertEqual(self.call("/api/list_workflows")[2], {"success": True, "workflows": ["13_画像生成.json"]})
        status, _, graph = self.call("/workflows/13_%E7%94%BB%E5%83%8F%E7%94%9F%E6%88%90.json")
        self.assertEqual((status, graph["1"]["class_type"]), (200, "SaveImage"))

    def test_escaping_names_are_refused(self):
        with open(os.path.join(self.tmp, "secret.json"), "w") as f:
            f.write("{}")
        cases = [
            ("/workflows/..%2Fsecret.json", 400),
            ("/workflows/..%5Csecret.json", 400),
            ("/workflows/missing.json", 404),
            ("/..%2Fsecret.json", 404),
            ("/%2E%2E/secret.json", 404),
            ("/view?filename=..%2Fx.png", 400),
            ("/view?filename=C%3A%5Cx.png", 400),
            ("/view?filename=x.png&subfolder=a%2F..%2F..", 400),
            ("/view?filename=x.png&subfolder=%2Fetc", 400),
            ("/view?filename=x.png&type=models", 400),
        ]
        for path, want in cases:
            with self.subTest(path=path):
                self.assertEqual(self.call(path)[0], want)
        for dest in ("../x.png", "a/b.png", "..", ""):
            with self.subTest(dest=dest):
                status, _, _ = self.call(
                    "/api/save_image",
                    {
                        "filename": "x.png",
                        "destFilename": dest or "/",
                        "subfolder": "",
                        "type": "output",
                        "outputFolder": self.tmp,
                    },
                )
                self.assertEqual(status, 400)

    def test_studio_folders_and_debug(self):
        config = os.path.join(self.state, "config.json")
        with open(config, "w", encoding="utf-8") as f:
            f.write('{\n  "debug": true,\n  "use_llm": false\n}')
        before = read_bytes(config)
        self.call("/api/save_selected_studio", {"studio": "movie", "workflow": "14_動画生成.json"})
        self.call("/api/save_folder_config", {"inputFolder": " /data/in ", "outputFolder": "/data/out"})
        self.call("/api/save_prompt_assistant_visibility", {"visible": False})
        self.assertEqual(
            self.call("/api/get_selected_studio")[2],
            {"success": True, "selected_studio": "movie", "selected_workflow": "14_動画生成.json"},
        )
        self.assertEqual(
            self.call("/api/get_default_folders")[2],
            {"inputFolder": "/data/in", "outputFolder": "/data/out", "debug": True, "show_prompt_assistant": False},
        )
        self.assertEqual(read_bytes(config), before, "config.json is never written")

    def test_status_is_bare_false_without_comfyui(self):
        status, hdrs, body = self.call("/api/check_comfyui_status")
        self.assertEqual((status, body), (200, False))
        self.assertIn("application/json", hdrs["Content-Type"])

    def test_log_lines_are_kept(self):
        self.call("/api/log_frontend", {"message": "[12:00:00] first\nline"})
        self.call("/api/log_frontend", {"message": "[12:00:01] second"})
        with open(os.path.join(self.state, "frontend.log"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "[12:00:00] first line\n[12:00:01] second\n")

    def test_start_without_comfyui_folder_explains(self):
        status, _, body = self.call("/api/start_comfyui", {"port": "8190"})
        self.assertEqual(status, 404)
        self.assertEqual(body["error_type"], "comfyui_not_found")
        self.assertIn("ComfyUI が見つかりませんでした", body["message"])
        self.assertIn(os.path.join(os.getcwd(), "ComfyUI"), body["searched"])
        self.assertEqual(self.call("/api/start_comfyui", {"port": "x"})[0], 400)

    def test_updater_and_pip_are_not_run_but_named(self):
        # Nothing is downloaded or run; on Linux the answer is the command to run by hand.
        for path, command in (
            ("/api/run_comfyui_updater", "-m pip install -r "),
            ("/api/fix_comfyui_dependencies", "-m pip install "),
        ):
            status, _, body = self.call(path, {})
            self.assertEqual(status, 409)
            self.assertIn("手動", body)
            self.assertIn(command, body)


class PresetTest(AppCase, unittest.TestCase):
    def setUp(self):
        self.start_app()
        self.delivered = {
            "single": [
                {"id": "none", "name": "指定なし", "options": []},
                {"id": "anime", "options": [{"label": "日本のアニメ", "prompt": "日本のアニメ風にして"}]},
            ]
        }
        with open(os.path.join(self.public, "presets_jp.json"), "w", encoding="utf-8") as f:
            json.dump(self.delivered, f, ensure_ascii=False)

    def test_save_keeps_bak_and_wins_until_restored(self):
        self.assertEqual(self.call("/presets_jp.json")[2], self.delivered)
        first = {"single": [{"id": "a", "options": [{"label": "x", "prompt": "明るくする"}]}]}
        second = {"single": [{"id": "b", "options": [{"label": "y", "prompt": "暗くする"}]}]}
        self.assertEqual(self.call("/api/save_presets", first)[0], 200)
        status, _, body = self.call("/api/save_presets", second)
        self.assertEqual(status, 200)
        self.assertIn("presets_jp.json", body["message"])
        saved = os.path.join(self.state, "presets", "presets_jp.json")
        with open(saved + ".bak", encoding="utf-8") as f:
            self.assertEqual(json.load(f), first)
        self.assertEqual(self.call("/presets_jp.json")[2], second)
        status, _, body = self.call("/api/restore_default_presets", {"studio": "image"})
        self.assertEqual((status, body["data"]), (200, self.delivered))
        self.assertFalse(os.path.exists(saved))
        with open(saved + ".bak", encoding="utf-8") as f:
            self.assertEqual(json.load(f), second)
        self.assertEqual(self.call("/presets_jp.json")[2], self.delivered)

    def test_language_follows_the_prompts(self):
        english = {"single": [{"id": "a", "options": [{"label": "日本のアニメ", "prompt": "make it anime"}]}]}
        self.call("/api/save_presets", english)
        self.assertTrue(os.path.isfile(os.path.join(self.state, "presets", "presets_en.json")))
        self.assertEqual(self.call("/presets_en.json")[2], english)
        self.assertEqual(self.call("/api/restore_default_presets", {"studio": "sound"})[0], 400)
        self.assertEqual(self.call("/wizard_genre_presets_jp.json")[0], 404)

    def test_named_language_decides_the_file_and_restore_leaves_the_other(self):
        # Japanese prompts in a set the page loaded from the English file stay English.
        japanese_text = {"single": [{"id": "a", "options": [{"label": "x", "prompt": "明るくする"}]}]}
        english_text = {"single": [{"id": "b", "options": [{"label": "y", "prompt": "brighten"}]}]}
        self.assertEqual(self.call("/api/save_presets?lang=en", japanese_text)[0], 200)
        self.assertEqual(self.call("/api/save_presets?lang=jp", english_text)[0], 200)
        self.assertEqual(self.call("/presets_en.json")[2], japanese_text)
        self.assertEqual(self.call("/presets_jp.json")[2], english_text)
        self.assertEqual(self.call("/api/save_presets?lang=fr", english_text)[0], 400)
        status, _, body = self.call("/api/restore_default_presets", {"studio": "image", "lang": "jp"})
        self.assertEqual((status, body["data"]), (200, self.delivered))
        self.assertEqual(self.call("/presets_jp.json")[2], self.delivered)
        self.assertEqual(self.call("/presets_en.json")[2], japanese_text)
        self.assertEqual(self.call("/api/restore_default_presets", {"studio": "image", "lang": "de"})[0], 400)


class ComfyBackedTest(AppCase, unittest.TestCase):
    def setUp(self):
        self.start_app_with_stub_comfy()
        self.inputs = os.path.join(self.tmp, "in")
        self.outputs = os.path.join(self.tmp, "out")
        os.makedirs(self.inputs)
        for name in ("b.png", "a.jpg", "skip.txt"):
            with open(os.path.join(self.inputs, name), "wb") as f:
                f.write(support.PNG)
        self.graph = {
            "4": {"class_type": "CLIPTextEncode", "inputs": {"text": "old", "clip": ["2", 0]}},
            "7": {"class_type": "EmptyLatentImage", "inputs": {"width": 1024, "height": 1024}},
            "8": {"class_type": "KSampler", "inputs": {"seed": 1, "model": ["1", 0]}},
            "10": {"class_type": "RandomNoise", "inputs": {"noise_seed": 1}},
            "76": {"class_type": "LoadImage", "inputs": {"image": ""}},
            "9": {"class_type": "SaveImage", "inputs": {"images": ["8", 0]}},
        }

    def batch(self, **over):
        body = {
            "workflow": self.graph,
            "inputFolder": self.inputs,
            "outputFolder": self.outputs,
            "targetNodeId": "76",
            "prompts": {"4": "new"},
            "numericParams": {"7.width": 640, "x": 3},
            "sizeMode": "custom",
            "seed": 42,
            "port": self.comfy.port,
            "mode": "single",
            "originImageNames": {},
            "mediaSlot": "image_0",
        }
        body.update(over)
        return self.call("/api/start_batch", body)

    def final_status(self):
        self.assertTrue(wait_for(lambda: not self.call("/api/batch_status")[2]["active"]))
        return self.call("/api/batch_status")[2]

    def test_status_true_when_comfyui_answers(self):
        self.assertIs(self.call("/api/check_comfyui_status")[2], True)

    def test_batch_runs_each_image_with_the_form_values(self):
        status, _, body = self.batch()
        self.assertEqual(status, 200, body)
        final = self.final_status()
        self.assertEqual((final["current"], final["total"], final["error"], final["interrupted"]), (2, 2, None, False))
        self.assertEqual(self.comfy.uploads, ["a.jpg", "b.png"])
        self.assertEqual(sorted(os.listdir(self.outputs)), ["a.png", "b.png"])
        ran = self.comfy.prompts[0]
        self.assertEqual(
            (ran["76"]["inputs"]["image"], ran["4"]["inputs"]["text"], ran["7"]["inputs"]["width"]),
            ("a.jpg", "new", 640),
        )
        self.assertEqual((ran["8"]["inputs"]["seed"], ran["10"]["inputs"]["noise_seed"]), (42, 42))
        self.assertEqual(self.graph["4"]["inputs"]["text"], "old", "the request's graph is not changed")

    def test_batch_reports_validation_errors(self):
        self.graph["1"] = {"class_type": "UNETLoader", "inputs": {"unet_name": "missing.safetensors"}}
        self.assertEqual(self.batch()[0], 200)
        final = self.final_status()
        self.assertFalse(final["active"])
        self.assertIn("validation", final["error"])
        self.assertEqual(final["validation_error"]["node_errors"]["1"]["errors"][0]["type"], "value_not_in_list")

    def test_batch_reports_execution_errors(self):
        self.graph["4"]["inputs"]["text"] = "FAIL"
        self.assertEqual(self.batch(prompts={})[0], 200)
        final = self.final_status()
        self.assertIn("RuntimeError: boom", final["error"])
        self.assertIsNone(final["validation_error"])

    def test_batch_stop_interrupts_comfyui(self):
        self.assertEqual(self.batch(prompts={"4": "HOLD"})[0], 200)
        self.assertTrue(wait_for(lambda: self.comfy.prompts))
        self.assertEqual(self.call("/api/stop_batch", b"", method="POST")[0], 200)
        final = self.final_status()
        self.assertEqual((final["interrupted"], final["error"], final["current"]), (True, None, 0))
        self.assertTrue(self.comfy.interrupted.is_set())

    def test_batch_start_refusals(self):
        cases = [
            ({"inputFolder": "relative/in"}, 400, "絶対パス"),
            ({"inputFolder": os.path.join(self.tmp, "nowhere")}, 400, "見つかりません"),
            ({"targetNodeId": "99"}, 400, "ノード"),
            ({"targetNodeId": "4"}, 400, "ノード"),
            ({"port": "http"}, 400, "ポート"),
            ({"workflow": []}, 400, "ワークフロー"),
        ]
        for over, status, text in cases:
            with self.subTest(over=over):
                got, _, body = self.batch(**over)
                self.assertEqual(got, status)
                self.assertIn(text, body)
        os.remove(os.path.join(self.inputs, "a.jpg"))
        os.remove(os.path.join(self.inputs, "b.png"))
        self.assertIn("ファイルがありません", self.batch()[2])

    def test_save_image_copies_without_overwriting(self):
        dest = os.path.join(self.tmp, "saved")
        body = {
            "filename": "out.png",
            "destFilename": "person_1_20250131_094502.png",
            "subfolder": "sub",
            "type": "output",
            "outputFolder": dest,
        }
        first = self.call("/api/save_image", body)
        second = self.call("/api/save_image", body)
        self.assertEqual((first[0], second[0]), (200, 200))
        self.assertEqual(sorted(os.listdir(dest)), ["person_1_20250131_094502 (1).png", "person_1_20250131_094502.png"])
        with open(os.path.join(dest, "person_1_20250131_094502.png"), "rb") as f:
            self.assertTrue(f.read().startswith(support.PNG))
        self.assertEqual(self.call("/api/save_image", dict(body, outputFolder="rel/out"))[0], 400)

    def test_view_comes_from_comfyui(self):
        status, hdrs, _ = self.call("/view?filename=out.png&subfolder=&type=output&t=1")
        self.assertEqual((status, hdrs["Content-Type"]), (200, "image/png"))

    def test_history_uses_the_port_without_keeping_it(self):
        self.server.comfy_port = 9
        status, _, body = self.call("/api/get_comfyui_history?port=%d" % self.comfy.port)
        self.assertEqual((status, body), (200, {}))
        self.assertEqual(self.server.comfy_port, 9, "a GET changes no state")

    def test_custom_nodes_are_reported_not_installed(self):
        graph = {"1": {"class_type": "SaveImage", "inputs": {}}, "2": {"class_type": "MiniMaxH3Chain", "inputs": {}}}
        status, _, body = self.call("/api/check_and_install_nodes", {"workflow": graph, "port": str(self.comfy.port)})
        self.assertEqual(status, 200)
        self.assertEqual((body["success"], body["installed"], body["missing"]), (False, [], ["MiniMaxH3Chain"]))
        ok = self.call("/api/check_and_install_nodes", {"workflow": {"1": graph["1"]}, "port": str(self.comfy.port)})[2]
        self.assertEqual((ok["success"], ok["installed"]), (True, []))

    def test_copied_script_runs_and_saves(self):
        self.graph["76"]["inputs"]["image"] = "x.png"
        with open(os.path.join(self.workflows, "11_画像編集.json"), "w", encoding="utf-8") as f:
            json.dump(self.graph, f)
        payload = {
            "workflow": "11_画像編集.json",
            "image1_path": os.path.join(self.inputs, "b.png"),
            "prompt": "smile",
            "output_path": os.path.join(self.tmp, "script", "b.png"),
            "seed": 7,
        }
        status, _, body = self.call(
            "/api/",
            json.dumps(payload, ensure_ascii=False).encode("utf-8"),
            headers={"Content-Type": "application/json; charset=utf-8"},
        )
        self.assertEqual(status, 200, body)
        self.assertEqual(body["saved"], [os.path.join(self.tmp, "script", "b.png")])
        ran = self.comfy.prompts[-1]
        self.assertEqual(
            (ran["4"]["inputs"]["text"], ran["76"]["inputs"]["image"], ran["8"]["inputs"]["seed"]),
            ("smile", "b.png", 7),
        )
        bad = dict(payload, image1_path="b.png")
        self.assertEqual(self.call("/api/", bad)[0], 400)
        self.assertEqual(self.call("/api/", dict(payload, workflow="../x.json"))[0], 400)
        self.assertEqual(self.call("/api/", dict(payload, output_path="/b.png"))[0], 400)


class CaptureTest(AppCase, unittest.TestCase):
    def setUp(self):
        self.start_app()

    def x_display(self, width, height):
        """A private X server of the given size; its display name."""
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "%dx%dx24" % (width, height), "-nolisten", "tcp"],
            pass_fds=(write_fd,),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(write_fd)
        self.addCleanup(xvfb.wait)
        self.addCleanup(xvfb.terminate)
        with os.fdopen(read_fd) as r:
            number = r.readline().strip()
        self.assertTrue(number.isdigit(), "Xvfb gave no display")
        return ":" + number

    def test_capture_is_the_whole_screen_as_png(self):
        display = self.x_display(320, 200)
        # The body cannot choose a tool or a file: it is not read for either.
        with mock.patch.dict(os.environ, {"DISPLAY": display}):
            status, _, body = self.call("/api/capture_screen", {"tool": "touch", "path": self.tmp + "/x"})
        self.assertEqual(status, 200, body)
        self.assertTrue(body["success"])
        prefix = "data:image/png;base64,"
        self.assertTrue(body["image"].startswith(prefix))
        png = base64.b64decode(body["image"][len(prefix) :])
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", png[16:24]), (320, 200))
        self.assertFalse(os.path.exists(self.tmp + "/x"))

    def test_no_capture_tool_is_an_error_not_an_empty_picture(self):
        with mock.patch.object(app.shutil, "which", return_value=None):
            status, _, body = self.call("/api/capture_screen", b"", method="POST")
        self.assertEqual(status, 501)
        self.assertIn("scrot", body)


class ScriptPayloadTest(unittest.TestCase):
    def test_payload_fills_slots_in_page_order_and_step_primitives(self):
        graph = {
            "3": {"class_type": "LoadImage", "_meta": {"title": "Image ２"}, "inputs": {"image": "a.png"}},
            "10": {"class_type": "LoadImage", "_meta": {"title": "Image 1"}, "inputs": {"image": "b.png"}},
            "9": {"class_type": "LoadImage", "_meta": {"title": "extra"}, "inputs": {"image": "c.png"}},
            "20": {"class_type": "PrimitiveInt", "_meta": {"title": "Lightning LoRA steps"}, "inputs": {"value": 4}},
            "21": {"class_type": "PrimitiveInt", "_meta": {"title": "frames"}, "inputs": {"value": 81}},
            "22": {"class_type": "KSampler", "inputs": {"steps": 20, "seed": 1}},
        }
        self.assertEqual(app_runs.image_nodes(graph), ["10", "3", "9"])
        here = os.path.abspath(__file__)
        payload = {"image1_path": here, "image3_path": here, "steps": 8, "seed": 5}
        app_runs.fill_script_payload(graph, payload, lambda path: "up_" + os.path.basename(path))
        self.assertEqual(
            [graph[k]["inputs"]["image"] for k in ("10", "3", "9")], ["up_test_app.py", "a.png", "up_test_app.py"]
        )
        self.assertEqual(
            (graph["20"]["inputs"]["value"], graph["21"]["inputs"]["value"], graph["22"]["inputs"]["steps"]), (8, 81, 8)
        )
        self.assertEqual(app_runs.image_nodes({"x10": graph["9"], "x9": graph["9"]}), ["x9", "x10"])


class DownloadTest(unittest.TestCase):
    def test_names_that_leave_the_models_folder_are_refused(self):
        cases = [
            ("diffusion_models", "a.safetensors", True),
            ("", "vae/ae.safetensors", False),
            ("vae", "vae/ae.safetensors", True),
            ("../../etc", "x", False),
            ("vae", "../x", False),
            ("/abs", "x", False),
            ("C:\\x", "x", False),
            ("vae", "a\\..\\..\\x", False),
        ]
        for folder, name, ok in cases:
            with self.subTest(folder=folder, name=name):
                self.assertEqual(app_runs.ModelDownload.check_names(folder, name), ok)

    def test_download_completes_and_present_file_answers_at_once(self):
        root = tempfile.mkdtemp(prefix="kq7-dl-")
        self.addCleanup(shutil.rmtree, root, True)
        url = support.served_file(self, root, "m.bin", b"x" * 300000)
        models = os.path.join(root, "models")
        dl = app_runs.ModelDownload()
        self.assertEqual(dl.start(models, "m.bin", None, url), (True, "ダウンロードを開始しました"))
        dl.wait(20)
        rec = dl.record()
        self.assertEqual(
            (rec["active"], rec["status"], rec["total_bytes"], rec["progress"]), (False, "completed", 300000, 100)
        )
        self.assertEqual(os.path.getsize(os.path.join(models, "diffusion_models", "m.bin")), 300000)
        self.assertEqual(dl.start(models, "m.bin", None, url)[0], True)
        self.assertEqual(dl.record()["status"], "completed")
        self.assertEqual(dl.start(models, "n.bin", "vae", "file:///etc/passwd")[0], False)

    def test_a_second_download_while_one_runs_is_refused(self):
        import shutil
        import tempfile

        release = threading.Event()
        self.addCleanup(release.set)

        class Slow(BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", "4")
                self.end_headers()
                release.wait(20)
                self.wfile.write(b"abcd")

            def log_message(self, *a):
                pass

        root = tempfile.mkdtemp(prefix="kq7-dl-")
        self.addCleanup(shutil.rmtree, root, True)
        httpd = ThreadingHTTPServer(("127.0.0.1", 0), Slow)
        threading.Thread(target=httpd.serve_forever, kwargs=QUICK_STOP, daemon=True).start()
        self.addCleanup(httpd.server_close)
        self.addCleanup(httpd.shutdown)
        url = "http://127.0.0.1:%d/m.bin" % httpd.server_address[1]
        dl = app_runs.ModelDownload()
        self.assertTrue(dl.start(root, "m.bin", None, url)[0])
        ok, message = dl.start(root, "n.bin", None, url)
        self.assertEqual((ok, dl.record()["filename"]), (False, "m.bin"))
        self.assertIn("別のダウンロードが実行中です", message)
        release.set()
        dl.wait(20)
        self.assertEqual(dl.record()["status"], "completed")


class LaunchTest(AppCase, unittest.TestCase):
    def test_comfyui_started_with_port_and_cpu_without_cors_flag_then_stopped(self):
        self.start_app()
        comfy_dir = os.path.join(self.tmp, "ComfyUI")
        os.makedirs(os.path.join(comfy_dir, "comfy"))
        argv_file = os.path.join(self.tmp, "argv.json")
        with open(os.path.join(comfy_dir, "main.py"), "w") as f:
            f.write("import json, sys, time\njson.dump(sys.argv[1:], open(%r, 'w'))\ntime.sleep(60)\n" % argv_file)
        self.call("/api/set_comfyui_path", {"comfyui_dir": comfy_dir})
        self.server.cpu = True
        self.server.comfy_port = 8190
        self.server.launch()
        self.assertTrue(wait_for(lambda: os.path.exists(argv_file) and os.path.getsize(argv_file) > 0))
        with open(argv_file) as f:
            self.assertEqual(json.load(f), ["--port", "8190", "--cpu"])
        proc = self.server.comfy.proc
        self.assertEqual(proc.args[0], sys.executable)
        self.assertEqual(self.call("/api/stop_comfyui", {})[0], 200)
        self.assertIsNotNone(proc.poll())
        info = self.call("/api/get_comfyui_info")[2]
        self.assertEqual((info["base_dir"], info["source"]), (comfy_dir, "ユーザー指定設定"))
        self.assertEqual(self.call("/api/set_comfyui_path", {"comfyui_dir": self.tmp})[0], 400)

    def test_missing_dependencies_become_the_error_record(self):
        self.start_app()
        comfy_dir = os.path.join(self.tmp, "ComfyUI")
        os.makedirs(os.path.join(comfy_dir, "comfy"))
        with open(os.path.join(comfy_dir, "main.py"), "w") as f:
            f.write("import sys\nprint(\"ModuleNotFoundError: No module named 'alembic'\")\nsys.exit(1)\n")
        self.call("/api/set_comfyui_path", {"comfyui_dir": comfy_dir})
        status, _, body = self.call("/api/start_comfyui", {"port": "9"})
        self.assertEqual(status, 500)
        self.assertEqual((body["error_type"], body["missing_packages"]), ("missing_dependencies", ["alembic"]))


TAILS = os.path.join(os.path.dirname(__file__), "data", "comfyui-tails")


class FailureCauseTest(unittest.TestCase):
    """The cause of a ComfyUI that ended comes from how it ended, over the ends of
    real ComfyUI logs (several hold non-fatal "No module named" lines)."""

    def test_causes_of_real_log_tails(self):
        python = "/home/user/ComfyUI/.venv/bin/python3"
        cases = [
            # tail, exit code, error type, text in the message, missing packages
            ("port.log", 1, "comfyui_port_in_use", "ポート 8188 は、ほかのプログラム", None),
            ("node-then-port.log", 1, "comfyui_port_in_use", "address already in use", None),
            ("killed.log", -9, "comfyui_killed", "強制終了されました (SIGKILL)。メモリが足りなく", None),
            ("missing.log", 1, "missing_dependencies", "No module named 'safetensors'", ["safetensors"]),
            ("cuda.log", 1, "comfyui_exited", "AssertionError: Torch not compiled with CUDA enabled", None),
        ]
        for name, code, kind, text, missing in cases:
            with self.subTest(name):
                with open(os.path.join(TAILS, name), encoding="utf-8") as f:
                    record = app_comfy.failure_record(code, f.read(), "/home/user/ComfyUI", python, 8188)
                self.assertEqual(record["error_type"], kind)
                self.assertIn(text, record["message"])
                self.assertEqual(record.get("missing_packages"), missing)
                self.assertEqual(record["exit_code"], code)
                if missing:
                    self.assertEqual(record["pip_command"], python + " -m pip install safetensors")
                    self.assertNotIn("update_comfyui.bat", json.dumps(record))

    def test_fatal_exception_and_missing_module(self):
        cases = [
            # tail, fatal exception line, module
            (
                "Traceback (most recent call last):\n  File x\nImportError: No module named 'PIL.Image'\n",
                "ImportError: No module named 'PIL.Image'",
                "PIL",
            ),
            (
                "ModuleNotFoundError: No module named 'alembic'\n",
                "ModuleNotFoundError: No module named 'alembic'",
                "alembic",
            ),
            ("Cannot import x module for custom nodes: No module named 'foo'\nStarting server\n", None, None),
            (
                "Traceback (most recent call last):\n  File x\nRuntimeError: No module named is only text\n",
                "RuntimeError: No module named is only text",
                None,
            ),
            ("", None, None),
            # A custom node's logged traceback, then the start-up goes on and ComfyUI exits.
            (
                "Traceback (most recent call last):\n  File x\nModuleNotFoundError: No module named 'pydantic_settings'\n"
                + "".join("start-up line %d\n" % i for i in range(12)),
                None,
                None,
            ),
        ]
        for tail, exception, module in cases:
            with self.subTest(tail):
                self.assertEqual(app_comfy.fatal_exception(tail), exception)
                self.assertEqual(app_comfy.missing_module(exception), module)
        # Only the exception that ended ComfyUI names the cause; an earlier line does not.
        kinds = [
            (
                "a node: address already in use\nTraceback (most recent call last):\n  x\nRuntimeError: CUDA error\n",
                "comfyui_exited",
            ),
            ("[Errno 98] address already in use\nStopped.\n", "comfyui_port_in_use"),
        ]
        for tail, kind in kinds:
            self.assertEqual(app_comfy.failure_record(1, tail)["error_type"], kind, tail)
        self.assertEqual(
            app_comfy.repair_commands("/opt/my ComfyUI", "/opt/my ComfyUI/.venv/bin/python3", ["PIL"])["pip_command"],
            "'/opt/my ComfyUI/.venv/bin/python3' -m pip install pillow",
        )

    def test_a_killed_comfyui_is_reported_as_killed(self):
        tmp = tempfile.mkdtemp(prefix="kq7-test-")
        self.addCleanup(shutil.rmtree, tmp, True)
        folder = make_comfyui(
            os.path.join(tmp, "ComfyUI"),
            "import os, signal\nprint(\"No module named 'pydantic_settings'\", flush=True)\n"
            "os.kill(os.getpid(), signal.SIGKILL)\n",
        )
        proc = app_comfy.ComfyProcess(os.path.join(tmp, "comfyui.log"))
        proc.start(folder, 9)
        self.assertTrue(wait_for(lambda: proc.ended() is not None))
        record = proc.failure()
        self.assertEqual(
            (record["error_type"], record["signal"], record["exit_code"]), ("comfyui_killed", "SIGKILL", -9)
        )


def make_comfyui(folder, main_py, venv_python=None):
    """A folder laid out like a ComfyUI install: main.py and the comfy package, and
    optionally its own .venv whose interpreter is a link to venv_python."""
    os.makedirs(os.path.join(folder, "comfy"), exist_ok=True)
    with open(os.path.join(folder, "main.py"), "w") as f:
        f.write(main_py)
    if venv_python:
        os.makedirs(os.path.join(folder, ".venv", "bin"))
        os.symlink(venv_python, os.path.join(folder, ".venv", "bin", "python3"))
    return folder


class Refusing(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        self.send_response(403)
        self.send_header("Content-Length", "0")
        self.end_headers()


class OneComfyUIAnswerTest(AppCase, unittest.TestCase):
    """The program asks app.py which ComfyUI it runs (app.py --comfyui-folder, run from the
    program's folder as the program starts it): one answer for every place ComfyUI can be."""

    def setUp(self):
        self.start_app()  # its state folder is ~/.kq7-studio under this home
        self.program = os.path.join(self.tmp, "program")
        os.makedirs(self.program)
        os.symlink(os.path.join(support.SERVER_DIR, "app.py"), os.path.join(self.program, "app.py"))

    def ask(self, *flags):
        env = dict(os.environ, HOME=self.tmp, USERPROFILE=self.tmp)
        return subprocess.run(
            [sys.executable, *flags, os.path.join(self.program, "app.py"), "--comfyui-folder"],
            cwd=self.program,
            env=env,
            capture_output=True,
            timeout=60,
            check=True,
        )

    def answer(self):
        return json.loads(self.ask().stdout.decode("utf-8"))

    def test_each_place_in_order(self):
        t = self.tmp
        nothing = self.answer()
        self.assertEqual((nothing["comfyui_dir"], nothing["models_dir"], nothing["python"]), ("", "", ""))
        self.assertIn(os.path.join(t, "ComfyUI"), nothing["searched"])
        cases = [
            ("~/comfy/ComfyUI", os.path.join(t, "comfy", "ComfyUI"), None),
            ("~/ComfyUI", os.path.join(t, "ComfyUI"), sys.executable),
            ("beside the program", os.path.join(self.program, "ComfyUI"), None),
        ]
        for name, folder, venv in cases:
            make_comfyui(folder, "", venv_python=venv)
            got = self.answer()
            self.assertEqual(got["comfyui_dir"], folder, name)
            self.assertEqual(got["models_dir"], os.path.join(folder, "models"), name)
            self.assertEqual(got["python"], os.path.join(folder, ".venv", "bin", "python3") if venv else "", name)

        chosen = make_comfyui(os.path.join(t, "data", "MyComfy"), "", venv_python=sys.executable)
        status, _, body = self.call("/api/set_comfyui_path", {"comfyui_dir": chosen})
        self.assertEqual((status, body["base_dir"]), (200, chosen))
        got = self.answer()
        self.assertEqual((got["comfyui_dir"], got["source"]), (chosen, "ユーザー指定設定"))
        self.assertEqual(got["python"], os.path.join(chosen, ".venv", "bin", "python3"))
        self.assertEqual(self.server.comfyui_dir(), chosen)

    def test_quick_answer_is_the_servers_own_without_its_imports(self):
        chosen = make_comfyui(os.path.join(self.tmp, "data", "MyComfy"), "", venv_python=sys.executable)
        make_comfyui(os.path.join(self.program, "ComfyUI"), "")
        self.assertEqual(self.call("/api/set_comfyui_path", {"comfyui_dir": chosen})[0], 200)
        out = self.ask("-X", "importtime")
        cwd = os.getcwd()
        os.chdir(self.program)
        try:
            with mock.patch.dict(os.environ, {"HOME": self.tmp, "USERPROFILE": self.tmp}):
                want = app.comfyui_answer(self.server.store)
        finally:
            os.chdir(cwd)
        self.assertEqual(want["source"], "ユーザー指定設定")
        # The same text byte for byte: keys, their order and the Japanese left as it is.
        self.assertEqual(out.stdout.decode("utf-8"), json.dumps(want, ensure_ascii=False) + "\n")
        imported = {line.rsplit("|", 1)[-1].strip() for line in out.stderr.decode("utf-8").splitlines()}
        self.assertIn("app_folders", imported)
        self.assertEqual(imported & {"http.server", "urllib.request", "ssl", "app_comfy", "app_runs"}, set())


class ComfyDiscoveryTest(AppCase, unittest.TestCase):
    """Where app.py looks for ComfyUI, which Python starts it, and what the status says
    when it cannot come up."""

    def setUp(self):
        self.start_app()
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        env = mock.patch.dict(os.environ, {"USERPROFILE": self.home, "HOME": self.home})
        env.start()
        self.addCleanup(env.stop)

    def status(self, port=None):
        return self.call("/api/check_comfyui_status" + ("?port=%d" % port if port else ""))

    def test_places_in_order_first_usable_wins(self):
        t = self.tmp
        places = app_comfy.comfyui_places("/s", "/app", "/cwd", "/h", "/run")
        self.assertEqual(
            [p for _, p in places], ["/s", "/run", "/app/ComfyUI", "/cwd/ComfyUI", "/h/ComfyUI", "/h/comfy/ComfyUI"]
        )
        self.assertEqual(
            [p for _, p in app_comfy.comfyui_places(None, "/app", "/cwd", "/h")],
            ["/app/ComfyUI", "/cwd/ComfyUI", "/h/ComfyUI", "/h/comfy/ComfyUI"],
        )
        os.makedirs(os.path.join(t, "h", "ComfyUI"))  # no main.py: not ComfyUI
        make_comfyui(os.path.join(t, "h", "comfy", "ComfyUI"), "")
        found = app_comfy.find_comfyui_dir(p for _, p in app_comfy.comfyui_places(None, t, t, os.path.join(t, "h")))
        self.assertEqual(found, os.path.join(t, "h", "comfy", "ComfyUI"))

    def test_comfyuis_own_python(self):
        cases = [([".venv"], ".venv"), (["venv"], "venv"), (["venv", ".venv"], ".venv"), ([], None)]
        for n, (envs, want) in enumerate(cases):
            folder = os.path.join(self.tmp, "c%d" % n)
            for e in envs:
                os.makedirs(os.path.join(folder, e, "bin"))
                os.symlink(sys.executable, os.path.join(folder, e, "bin", "python3"))
            got = app_comfy.comfyui_python(folder)
            self.assertEqual(got, os.path.join(folder, want, "bin", "python3") if want else None, envs)

    def test_running_comfyui_found_through_proc_in_our_network_only(self):
        proc = os.path.join(self.tmp, "proc")
        comfy = make_comfyui(os.path.join(self.tmp, "running", "ComfyUI"), "")
        other = make_comfyui(os.path.join(self.tmp, "elsewhere", "ComfyUI"), "")

        def process(pid, argv, cwd, net):
            d = os.path.join(proc, str(pid))
            os.makedirs(os.path.join(d, "ns"))
            with open(os.path.join(d, "cmdline"), "wb") as f:
                f.write(b"\0".join(a.encode() for a in argv) + b"\0")
            os.symlink(cwd, os.path.join(d, "cwd"))
            os.symlink(sys.executable, os.path.join(d, "exe"))
            os.symlink(net, os.path.join(d, "ns", "net"))

        os.makedirs(os.path.join(proc, "self", "ns"))
        os.symlink("net:[1]", os.path.join(proc, "self", "ns", "net"))
        process(10, ["python3", "main.py", "--port", "8188"], other, "net:[2]")  # another loopback
        process(11, ["python3", "app.py"], comfy, "net:[1]")
        process(12, ["python3", "main.py"], self.tmp, "net:[1]")  # no ComfyUI there
        process(13, ["/v/bin/python3", "main.py", "--port", "8188"], comfy, "net:[1]")
        self.assertEqual(app_comfy.running_comfyui_dir(proc), comfy)
        self.assertIsNone(app_comfy.running_comfyui_dir(os.path.join(self.tmp, "no-proc")))

    def test_started_with_its_own_environment_on_the_stored_port(self):
        argv_file = os.path.join(self.tmp, "argv.json")
        folder = make_comfyui(
            os.path.join(self.home, "ComfyUI"),
            "import json, sys, time\njson.dump([sys.executable] + sys.argv[1:], open(%r, 'w'))\n"
            "time.sleep(60)\n" % argv_file,
            venv_python=sys.executable,
        )
        self.server.comfy_port = 9
        self.call("/api/start_comfyui", {"port": "8190"})  # nothing answers: started there
        self.assertTrue(wait_for(lambda: os.path.exists(argv_file) and os.path.getsize(argv_file) > 0))
        self.assertEqual(self.server.comfy.proc.args[0], os.path.join(folder, ".venv", "bin", "python3"))
        with open(argv_file) as f:
            self.assertEqual(json.load(f)[1:], ["--port", "8190"])
        # Running now, it is found as the running ComfyUI as well as in the home folder.
        info = self.call("/api/get_comfyui_info")[2]
        self.assertEqual((info["base_dir"], info["source"]), (folder, app_comfy.PLACE_RUNNING))
        # The page polls another port than the one app.py started ComfyUI on: said so.
        status, _, body = self.status(8191)
        self.assertEqual((status, body["error_type"], body["port"]), (409, "comfyui_other_port", 8190))
        self.server.comfy.stop()
        # The next server starts on the kept port.
        again = app.AppServer(("127.0.0.1", 0), self.workflows, self.public, self.state)
        self.addCleanup(again.server_close)
        self.assertEqual(again.comfy_port, 8190)

    def test_status_reports_a_comfyui_that_ended_with_its_last_log_lines(self):
        lines = "".join("print('line %d')\n" % i for i in range(30))
        make_comfyui(os.path.join(self.home, "ComfyUI"), "import sys\n" + lines + "sys.exit(3)\n")
        self.server.comfy_port = 9
        self.server.launch()
        self.assertTrue(wait_for(lambda: self.server.comfy.ended() is not None))
        status, _, body = self.status()
        self.assertEqual((status, body["error_type"], body["exit_code"]), (409, "comfyui_exited", 3))
        self.assertEqual(body["log_tail"].splitlines(), ["line %d" % i for i in range(10, 30)])
        self.assertIn("line 29", body["message"])

        make_comfyui(
            os.path.join(self.home, "ComfyUI"),
            "import sys\nprint('Traceback')\nprint(\"ModuleNotFoundError: No module named 'aiohttp'\")\nsys.exit(1)\n",
        )
        self.server.launch()
        self.assertTrue(wait_for(lambda: self.server.comfy.ended() is not None))
        status, _, body = self.status()
        self.assertEqual(
            (status, body["error_type"], body["missing_packages"]), (409, "missing_dependencies", ["aiohttp"])
        )

    def test_status_says_where_it_looked_and_a_post_starts_what_appears(self):
        self.server.comfy_port = 9
        self.server.launch()
        status, _, body = self.status()
        self.assertEqual((status, body["error_type"]), (409, "comfyui_not_found"))
        self.assertEqual(
            body["searched"][-2:], [os.path.join(self.home, "ComfyUI"), os.path.join(self.home, "comfy", "ComfyUI")]
        )
        for folder in body["searched"]:
            self.assertIn(folder, body["message"])
        argv_file = os.path.join(self.tmp, "argv.json")
        make_comfyui(
            os.path.join(self.home, "comfy", "ComfyUI"),
            "import json, sys, http.server as hs\njson.dump(sys.argv[1:], open(%r, 'w'))\n"
            "class H(hs.BaseHTTPRequestHandler):\n"
            "    def do_GET(self):\n"
            "        self.send_response(200)\n"
            "        self.send_header('Content-Length', '0')\n"
            "        self.end_headers()\n"
            "hs.HTTPServer(('127.0.0.1', int(sys.argv[2])), H).serve_forever()\n" % argv_file,
        )
        # A GET changes nothing: the one put in place since is started by a POST only.
        self.assertEqual(self.status()[0], 409)
        self.assertFalse(self.server.comfy.running())
        port = support.free_port()
        self.assertEqual(self.call("/api/start_comfyui", {"port": port})[0], 200)
        with open(argv_file) as f:
            self.assertEqual(json.load(f), ["--port", str(port)])
        self.assertEqual(self.status(port)[:3:2], (200, True))

    def test_status_says_when_comfyui_refuses_us(self):
        refusing = ThreadingHTTPServer(("127.0.0.1", 0), Refusing)
        threading.Thread(target=refusing.serve_forever, kwargs=QUICK_STOP, daemon=True).start()
        self.addCleanup(refusing.server_close)
        self.addCleanup(refusing.shutdown)
        status, _, body = self.status(refusing.server_address[1])
        self.assertEqual((status, body["error_type"]), (409, "comfyui_forbidden"))
        self.assertIn("403", body["message"])
        self.assertIn("--enable-cors-header", body["message"])


class ComfyUIOfTheUserTest(AppCase, unittest.TestCase):
    """A ComfyUI the user started, as start-up finds it: app.py starts no second one
    beside it, and takes its folders from the options it was started with."""

    def setUp(self):
        self.start_app()  # its state folder is ~/.kq7-studio under this home
        env = mock.patch.dict(os.environ, {"USERPROFILE": self.tmp, "HOME": self.tmp})
        env.start()
        self.addCleanup(env.stop)
        self.install = make_comfyui(os.path.join(self.tmp, "ComfyUI"), "")
        shutil.copy(support.FAKE_COMFY, os.path.join(self.install, "main.py"))
        self.server.set_port(support.free_port())

    def start_users_comfyui(self, *args):
        """The install started as a user starts it: from its folder, on app.py's port."""
        proc = subprocess.Popen(
            [sys.executable, "main.py", "--port", str(self.server.comfy_port), "--object-info", support.OBJECT_INFO]
            + list(args),
            cwd=self.install,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        self.addCleanup(support.stop_process, proc, "the user's ComfyUI")
        return proc

    def listen_and_answer_later(self):
        """A server that holds the port at once and answers only after a while."""
        late = ThreadingHTTPServer(("127.0.0.1", self.server.comfy_port), support.StubHandler)
        late.handle_error = lambda *a: None  # the probes that gave up before it answered
        serving = threading.Event()

        def serve():
            serving.set()
            late.serve_forever(**QUICK_STOP)

        def stop():
            timer.cancel()
            if serving.is_set():
                late.shutdown()
            late.server_close()

        timer = threading.Timer(2.0, serve)
        timer.start()
        self.addCleanup(stop)

    def install_contents(self):
        found = []
        for folder, dirs, files in os.walk(self.install):
            found += [os.path.relpath(os.path.join(folder, n), self.install) for n in dirs + files]
        return sorted(found)

    def ask_program_answer(self):
        out = subprocess.run(
            [sys.executable, os.path.join(support.SERVER_DIR, "app.py"), "--comfyui-folder"],
            cwd=self.tmp,
            capture_output=True,
            timeout=60,
            check=True,
        )
        return json.loads(out.stdout.decode("utf-8"))

    def test_a_comfyui_that_answers_only_after_a_while_is_waited_for_not_doubled(self):
        base = os.path.join(self.tmp, "base")
        cases = [
            (
                "a ComfyUI still loading, not listening yet",
                lambda: self.start_users_comfyui("--base-directory", base, "--start-delay", "2"),
            ),
            ("a listener that answers only later", self.listen_and_answer_later),
        ]
        for name, start in cases:
            with self.subTest(name):
                self.server.set_port(support.free_port())
                start()
                self.server.launch()  # app.py's own start-up, a moment later
                self.assertIsNone(self.server.comfy.proc, name)
                self.assertTrue(wait_for(self.server.client().is_up, 30), name)

    def test_a_comfyui_starting_on_another_port_does_not_hold_ours(self):
        other = support.free_port()
        self.start_users_comfyui(
            "--port", str(other), "--base-directory", os.path.join(self.tmp, "b"), "--start-delay", "60"
        )
        self.server.launch()
        self.assertIsNotNone(self.server.comfy.proc)
        self.assertEqual(self.server.comfy.port, self.server.comfy_port)

    def test_a_port_held_by_another_program_starts_nothing_and_says_so(self):
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", self.server.comfy_port))
        holder.listen(8)
        with mock.patch.object(app, "COMFYUI_STARTING_WAIT", 1.0):
            self.server.launch()
            self.assertIsNone(self.server.comfy.proc)
            status, _, body = self.call("/api/check_comfyui_status")
            self.assertEqual(
                (status, body["error_type"], body["port"]), (409, "comfyui_port_in_use", self.server.comfy_port)
            )
            status, _, body = self.call("/api/start_comfyui", {"port": self.server.comfy_port})
            self.assertEqual((status, body["error_type"]), (500, "comfyui_port_in_use"))
        self.assertIsNone(self.server.comfy.proc)

    def test_folders_follow_the_running_comfyuis_own_options(self):
        before = self.install_contents()
        t = self.tmp
        base, out = os.path.join(t, "base"), os.path.join(t, "elsewhere", "out")
        cases = [
            (["--base-directory", base], base, os.path.join(base, "output")),
            (["--base-directory", base, "--output-directory", out], base, out),
            # Relative ones count from where it was started, as ComfyUI takes them.
            (
                ["--base-directory=../rel", "--output-directory=../rel-out"],
                os.path.join(t, "rel"),
                os.path.join(t, "rel-out"),
            ),
        ]
        for args, base_dir, output in cases:
            with self.subTest(args):
                proc = self.start_users_comfyui(*args)
                self.assertTrue(wait_for(self.server.client().is_up, 30))
                self.server.launch()
                self.assertIsNone(self.server.comfy.proc)
                answer = self.ask_program_answer()
                self.assertEqual(
                    (answer["comfyui_dir"], answer["models_dir"]), (self.install, os.path.join(base_dir, "models"))
                )
                folders = self.call("/api/get_default_folders")[2]
                self.assertEqual(
                    (folders["inputFolder"], folders["outputFolder"]), (os.path.join(base_dir, "input"), output)
                )
                support.stop_process(proc)
        # Without it the folders are the install's own again.
        self.assertEqual(self.ask_program_answer()["models_dir"], os.path.join(self.install, "models"))
        self.assertEqual(self.install_contents(), before)


if __name__ == "__main__":
    unittest.main()
