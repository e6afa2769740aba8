"""The fake ComfyUI that the end-to-end tests use: it must speak ComfyUI's protocol."""

import asyncio
import importlib.util
import json
import os
import subprocess
import sys
import time
import unittest
import wave

from .support import FAKE_COMFY as FAKE, OBJECT_INFO, FakeComfyCase, call

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HAS_AIOHTTP = importlib.util.find_spec("aiohttp") is not None
WORKFLOWS = os.path.join(ROOT, "server", "workflows")
FLUX = [
    "diffusion_models/flux-2-klein-4b.safetensors",
    "text_encoders/qwen_3_4b.safetensors",
    "vae/flux2-vae.safetensors",
]


def load(name):
    with open(os.path.join(WORKFLOWS, name), encoding="utf-8") as f:
        return json.load(f)


@unittest.skipUnless(HAS_AIOHTTP and os.path.isfile(OBJECT_INFO), "needs aiohttp (Debian's python3) and the fixtures")
class FakeComfyTest(FakeComfyCase, unittest.TestCase):
    def start(self, *args, models=()):
        return self.start_fake(*args, models=models)

    def run_job(self, url, graph, client_id="t"):
        status, _, body = call(url, "/prompt", {"prompt": graph, "client_id": client_id})
        self.assertEqual(status, 200, body)
        pid = body["prompt_id"]
        for _ in range(200):
            hist = call(url, "/history/" + pid)[2]
            if pid in hist:
                return hist[pid]
            time.sleep(0.05)
        self.fail("job did not end")

    def terminate_and_wait(self):
        self.proc.terminate()
        try:
            return self.proc.wait(60)
        except subprocess.TimeoutExpired:
            return "still running 60 s after SIGTERM"

    def test_sigterm_ends_the_fake_in_every_state(self):
        import aiohttp

        async def scenario(url, state):
            if state == "idle":
                return self.terminate_and_wait()
            async with aiohttp.ClientSession() as s:
                if state == "answering requests":

                    async def ask():
                        # Until the server goes away mid-request.
                        while True:
                            try:
                                async with s.get(url + "/object_info") as r:
                                    await r.read()
                            except aiohttp.ClientError:
                                return

                    askers = [asyncio.ensure_future(ask()) for _ in range(4)]
                    await asyncio.sleep(0.5)
                    code = await asyncio.get_running_loop().run_in_executor(None, self.terminate_and_wait)
                    await asyncio.gather(*askers)
                    return code
                async with s.ws_connect(url + "/ws?clientId=c1") as ws:
                    await ws.receive_json()
                    if state == "job running":
                        async with s.post(
                            url + "/prompt", json={"prompt": load("13_画像生成.json"), "client_id": "c1"}
                        ) as r:
                            self.assertEqual(r.status, 200)
                        while True:
                            msg = await ws.receive(timeout=30)
                            if msg.type == aiohttp.WSMsgType.TEXT and json.loads(msg.data)["type"] == "progress":
                                break
                    return await asyncio.get_running_loop().run_in_executor(None, self.terminate_and_wait)

        for state in ("idle", "answering requests", "socket open", "job running"):
            with self.subTest(state=state):
                url = self.start("--step-delay", "0.2", "--steps", "1000", models=FLUX)
                self.assertEqual(asyncio.run(scenario(url, state)), 0)

    def test_combo_forms(self):
        sys.path.insert(0, os.path.dirname(FAKE))
        from fake_comfyui import combo_options

        self.assertEqual(combo_options([["a", "b"], {"tooltip": "t"}]), ["a", "b"])
        self.assertEqual(combo_options(["COMBO", {"options": ["x"], "multiselect": False}]), ["x"])
        self.assertIsNone(combo_options(["INT", {"default": 1}]))
        self.assertIsNone(combo_options(["IMAGE"]))

    def test_missing_model_is_value_not_in_list_and_present_one_runs(self):
        url = self.start()
        status, _, body = call(url, "/prompt", {"prompt": load("13_画像生成.json")})
        self.assertEqual(status, 400)
        self.assertEqual(body["error"]["type"], "prompt_outputs_failed_validation")
        err = body["node_errors"]["1"]["errors"][0]
        self.assertEqual(
            (err["type"], err["extra_info"]["input_name"], err["extra_info"]["received_value"]),
            ("value_not_in_list", "unet_name", "flux-2-klein-4b.safetensors"),
        )
        for rel in FLUX:
            path = os.path.join(self.fake_dir, "models", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w").close()
        info = call(url, "/object_info")[2]
        self.assertIn("flux-2-klein-4b.safetensors", info["UNETLoader"]["input"]["required"]["unet_name"][0])
        entry = self.run_job(url, load("13_画像生成.json"))
        self.assertEqual(entry["status"]["status_str"], "success")
        rec = entry["outputs"]["13"]["images"][0]
        status, hdrs, _ = call(url, "/view?filename=%s&subfolder=%s&type=output" % (rec["filename"], rec["subfolder"]))
        self.assertEqual((status, hdrs["Content-Type"]), (200, "image/png"))

    def test_choices_of_the_newer_form_are_checked_as_the_release_does(self):
        # UpscaleModelLoader declares its files as ["COMBO", {"options": ...}]: 0.3.64
        # lets a missing one through to fail at load, 0.8.2 refuses it up front.
        graph = {
            "1": {"class_type": "LoadImage", "inputs": {"image": "a.png"}},
            "2": {"class_type": "UpscaleModelLoader", "inputs": {"model_name": "missing.pth"}},
            "3": {"class_type": "ImageUpscaleWithModel", "inputs": {"upscale_model": ["2", 0], "image": ["1", 0]}},
            "4": {"class_type": "SaveImage", "inputs": {"filename_prefix": "up", "images": ["3", 0]}},
        }
        for version, status, refused in (("0.3.64", 200, None), ("0.8.2", 400, ("value_not_in_list", "model_name"))):
            with self.subTest(version=version):
                url = self.start_fake("--comfyui-version", version, inputs=("a.png",))
                self.assertEqual(call(url, "/system_stats")[2]["system"]["comfyui_version"], version)
                got, _, body = call(url, "/prompt", {"prompt": graph})
                self.assertEqual(got, status, body)
                errors = body["node_errors"].get("2", {}).get("errors", [])
                self.assertEqual(
                    (errors[0]["type"], errors[0]["extra_info"]["input_name"]) if errors else None, refused, body
                )

    def test_video_and_audio_outputs_are_real_files(self):
        url = self.start(
            models=[
                "diffusion_models/wan2.2_ti2v_5B_fp16.safetensors",
                "text_encoders/umt5_xxl_fp8_e4m3fn_scaled.safetensors",
                "vae/wan2.2_vae.safetensors",
                "checkpoints/ace_step_v1_3.5b.safetensors",
            ]
        )
        video = self.run_job(url, load("14_Quorvik.json"))["outputs"]["11"]
        self.assertEqual(video["animated"], [True])
        rec = video["images"][0]
        with open(os.path.join(self.fake_dir, "output", rec["subfolder"], rec["filename"]), "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"GIF89a") and data.endswith(b"\x3b"))
        rec = self.run_job(url, load("16_音楽生成.json"))["outputs"]["9"]["audio"][0]
        with wave.open(os.path.join(self.fake_dir, "output", rec["subfolder"], rec["filename"])) as w:
            self.assertGreater(w.getnframes(), 0)

    def test_upload_renames_on_clash(self):
        url = self.start()

        def upload(data):
            boundary = "b0undary"
            body = (
                (
                    '--%s\r\nContent-Disposition: form-data; name="image"; filename="p.png"\r\n'
                    "Content-Type: image/png\r\n\r\n" % boundary
                ).encode()
                + data
                + ("\r\n--%s--\r\n" % boundary).encode()
            )
            return call(
                url, "/upload/image", body, headers={"Content-Type": "multipart/form-data; boundary=" + boundary}
            )[2]

        self.assertEqual(upload(b"one")["name"], "p.png")
        self.assertEqual(upload(b"one")["name"], "p.png")
        self.assertEqual(upload(b"two")["name"], "p (1).png")
        self.assertEqual(upload(b"three"), {"name": "p (2).png", "subfolder": "", "type": "input"})
        self.assertIn("p (1).png", call(url, "/object_info/LoadImage")[2]["LoadImage"]["input"]["required"]["image"][0])

    def test_origin_rules(self):
        url = self.start()
        host = url[len("http://") :]
        self.assertEqual(call(url, "/system_stats", headers={"Origin": "http://evil.example"})[0], 403)
        self.assertEqual(call(url, "/system_stats", headers={"Origin": "app://localhost"})[0], 403)
        self.assertEqual(call(url, "/system_stats", headers={"Origin": "app://127.0.0.1"})[0], 200)
        self.assertEqual(call(url, "/system_stats", headers={"Origin": "http://" + host})[0], 200)
        self.assertEqual(call(url, "/system_stats")[0], 200)
        url = self.start("--enable-cors-header", "app://localhost")
        status, hdrs, _ = call(url, "/prompt", method="OPTIONS", headers={"Origin": "app://localhost"})
        self.assertEqual((status, hdrs["Access-Control-Allow-Origin"]), (200, "app://localhost"))

    def test_view_stays_in_its_folders(self):
        url = self.start()
        for query, want in [
            ("filename=../x.png", 400),
            ("filename=x.png&subfolder=../..", 403),
            ("filename=x.png&type=models", 400),
            ("filename=nothing.png", 404),
        ]:
            with self.subTest(query=query):
                self.assertEqual(call(url, "/view?" + query)[0], want)

    def test_websocket_sequence_and_interrupt(self):
        import aiohttp

        url = self.start("--step-delay", "0.3", "--steps", "10", "--preview-method", "auto", models=FLUX)

        async def scenario():
            async with aiohttp.ClientSession() as s:
                async with s.ws_connect(url + "/ws?clientId=c1") as ws:
                    first = await ws.receive_json()
                    async with s.post(
                        url + "/prompt", json={"prompt": load("13_画像生成.json"), "client_id": "c1"}
                    ) as r:
                        pid = (await r.json())["prompt_id"]
                    types, binary = [], 0
                    while True:
                        msg = await ws.receive(timeout=10)
                        if msg.type == aiohttp.WSMsgType.BINARY:
                            binary += 1
                            # Preview frame (1), JPEG (1).
                            self.assertEqual(msg.data[:10], b"\x00\x00\x00\x01\x00\x00\x00\x01\xff\xd8")
                            await s.post(url + "/interrupt")
                            continue
                        data = json.loads(msg.data)
                        types.append(data["type"])
                        if data["type"] == "executing" and data["data"]["node"] is None:
                            self.assertEqual(data["data"]["prompt_id"], pid)
                            return first, types, binary, pid

        first, types, binary, pid = asyncio.run(scenario())
        self.assertEqual(first["type"], "status")
        self.assertEqual(types[0], "status")
        self.assertIn("execution_start", types)
        self.assertIn("progress", types)
        self.assertEqual(types[-3:], ["execution_interrupted", "status", "executing"])
        self.assertGreaterEqual(binary, 1)
        entry = call(url, "/history/" + pid)[2][pid]
        self.assertEqual(entry["status"]["status_str"], "error")
        self.assertIn("execution_interrupted", [m[0] for m in entry["status"]["messages"]])


if __name__ == "__main__":
    unittest.main()
