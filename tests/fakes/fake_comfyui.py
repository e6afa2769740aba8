"""A small ComfyUI for tests: its HTTP and WebSocket protocol, without models.

Run with Debian's python3 (aiohttp). `--port 0` picks a free port; the port is
printed on the first line of standard output. Copied or linked as `main.py`
into a folder, it also stands in for a ComfyUI installation: it accepts
ComfyUI's own `--port`, `--listen`, `--enable-cors-header` and `--cpu`.

Jobs write real files: PNG images, GIF animations for video savers, WAV audio.
A text input holding FAKE_EXECUTION_ERROR makes the job fail in execution;
FAKE_OUT_OF_MEMORY fails it with a memory error.
"""

import argparse
import asyncio
import hashlib
import ipaddress
import json
import math
import os
import shutil
import signal
import struct
import sys
import tempfile
import time
import urllib.parse
import uuid
import wave
import zlib

from aiohttp import WSMsgType, web

HERE = os.path.dirname(os.path.abspath(__file__))
REAL_HERE = os.path.dirname(os.path.realpath(__file__))

# Loader inputs whose choices are the files of a models sub-folder.
MODEL_INPUTS = {
    "ckpt_name": "checkpoints", "unet_name": "diffusion_models", "clip_name": "text_encoders",
    "clip_name1": "text_encoders", "clip_name2": "text_encoders", "vae_name": "vae",
    "lora_name": "loras", "control_net_name": "controlnet", "model_name": "upscale_models",
}
MEDIA_LOADERS = {"LoadImage": "image", "LoadAudio": "audio", "LoadVideo": "file", "VHS_LoadVideo": "video"}
IMAGE_SAVERS = {"SaveImage": "output", "PreviewImage": "temp"}
ANIMATION_SAVERS = {"SaveVideo", "SaveWEBM", "SaveAnimatedWEBP", "SaveAnimatedPNG", "VHS_VideoCombine"}
AUDIO_SAVERS = {"SaveAudio", "SaveAudioMP3", "SaveAudioOpus", "PreviewAudio"}


# ------------------------------------------------------------ media files ---

def png_bytes(width, height, rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def gif_bytes(width, height, frames):
    """An animated GIF; frames are palette indexes 0..3 filling the whole frame."""
    palette = bytes([0, 0, 0, 230, 80, 60, 60, 160, 230, 250, 250, 250])
    out = bytearray(b"GIF89a" + struct.pack("<HHBBB", width, height, 0xF1, 0, 0) + palette)
    out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    for colour in frames:
        out += b"\x21\xf9\x04\x04\x0a\x00\x00\x00"  # 100 ms per frame
        out += b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0)
        # 3-bit codes with a clear code every two pixels keep the code size fixed.
        bits, nbits, data = 0, 0, bytearray()

        def put(code):
            nonlocal bits, nbits
            bits |= code << nbits
            nbits += 3
            while nbits >= 8:
                data.append(bits & 0xFF)
                bits >>= 8
                nbits -= 8
        for i in range(width * height):
            if i % 2 == 0:
                put(4)
            put(colour)
        put(5)
        if nbits:
            data.append(bits & 0xFF)
        out += b"\x02"
        for i in range(0, len(data), 255):
            block = data[i:i + 255]
            out += bytes([len(block)]) + block
        out += b"\x00"
    return bytes(out + b"\x3b")


def wav_bytes(path, seconds=0.5, rate=8000):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / rate)))
                               for i in range(int(seconds * rate))))


# ------------------------------------------------------------------ server ---

class FakeComfy:
    def __init__(self, base, object_info, cors_origin, steps, step_delay):
        self.base = base
        for sub in ("input", "output", "temp", "models"):
            os.makedirs(os.path.join(base, sub), exist_ok=True)
        self.object_info = object_info
        self.cors_origin = cors_origin
        self.steps = steps
        self.step_delay = step_delay
        self.sockets = {}
        self.history = {}
        self.queue = asyncio.Queue()
        self.pending = []
        self.running = None
        self.interrupt_flag = False
        self.counter = 0
        self.number = 0

    # ---- folders ----
    def folder(self, kind):
        return os.path.join(self.base, kind) if kind in ("input", "output", "temp") else None

    def files_in(self, sub):
        root = os.path.join(self.base, sub)
        out = []
        for dirpath, _, names in os.walk(root):
            for n in names:
                out.append(os.path.relpath(os.path.join(dirpath, n), root).replace(os.sep, "/"))
        return sorted(out)

    def live_info(self):
        """object_info with the choice lists that real ComfyUI builds from its folders."""
        info = json.loads(json.dumps(self.object_info))
        inputs_files = self.files_in("input")
        for cls, spec in info.items():
            for group in ("required", "optional"):
                for name, decl in (spec.get("input", {}).get(group) or {}).items():
                    files = None
                    if MEDIA_LOADERS.get(cls) == name:
                        files = inputs_files
                    elif name in MODEL_INPUTS:
                        files = self.files_in(os.path.join("models", MODEL_INPUTS[name]))
                    if files is None:
                        continue
                    opts = combo_options(decl)
                    if opts is None:
                        continue
                    merged = sorted(set(opts) | set(files)) if MEDIA_LOADERS.get(cls) != name else files
                    set_combo_options(decl, merged)
        return info

    # ---- validation (as ComfyUI's execution.validate_prompt reports it) ----
    def validate(self, prompt):
        if not isinstance(prompt, dict):
            return {"type": "invalid_prompt", "message": "Invalid prompt", "details": "", "extra_info": {}}, {}
        info = self.live_info()
        outputs = []
        for nid, node in prompt.items():
            cls = node.get("class_type") if isinstance(node, dict) else None
            if cls not in info:
                return ({"type": "invalid_prompt",
                         "message": "Cannot execute because node %s does not exist." % cls,
                         "details": "Node ID '#%s'" % nid, "extra_info": {}}, {})
            if info[cls].get("output_node"):
                outputs.append(nid)
        if not outputs:
            return {"type": "prompt_no_outputs", "message": "Prompt has no outputs", "details": "",
                    "extra_info": {}}, {}
        node_errors = {}
        for nid, node in prompt.items():
            errors = []
            spec = info[node["class_type"]].get("input", {})
            inputs = node.get("inputs") or {}
            for name, decl in (spec.get("required") or {}).items():
                if name not in inputs:
                    errors.append({"type": "required_input_missing", "message": "Required input is missing",
                                   "details": name, "extra_info": {"input_name": name}})
            for group in ("required", "optional"):
                for name, decl in (spec.get(group) or {}).items():
                    val = inputs.get(name)
                    if name not in inputs or isinstance(val, list):
                        if isinstance(val, list) and (len(val) != 2 or str(val[0]) not in prompt):
                            errors.append({"type": "bad_linked_input", "message": "Bad linked input",
                                           "details": name, "extra_info": {"input_name": name}})
                        continue
                    opts = combo_options(decl)
                    if opts is not None and val not in opts:
                        listed = str(opts) if len(opts) <= 20 else "(list of length %d)" % len(opts)
                        errors.append({"type": "value_not_in_list", "message": "Value not in list",
                                       "details": "%s: '%s' not in %s" % (name, val, listed),
                                       "extra_info": {"input_name": name, "input_config": decl if len(opts) <= 20 else None,
                                                      "received_value": val}})
            if errors:
                node_errors[nid] = {"errors": errors, "dependent_outputs": outputs, "class_type": node["class_type"]}
        if node_errors:
            return ({"type": "prompt_outputs_failed_validation", "message": "Prompt outputs failed validation",
                     "details": "", "extra_info": {}}, node_errors)
        return None, {}

    # ---- messages ----
    async def send(self, event, data, sid=None):
        msg = json.dumps({"type": event, "data": data})
        targets = [self.sockets.get(sid)] if sid else list(self.sockets.values())
        for ws in targets:
            if ws is not None and not ws.closed:
                try:
                    await ws.send_str(msg)
                except (ConnectionError, RuntimeError):
                    pass

    async def send_preview(self, sid):
        ws = self.sockets.get(sid)
        if ws is not None and not ws.closed:
            # Binary event 1 (preview image), image type 2 (PNG).
            try:
                await ws.send_bytes(struct.pack(">II", 1, 2) + png_bytes(8, 8, (120, 120, 200)))
            except (ConnectionError, RuntimeError):
                pass

    def queue_info(self):
        return {"exec_info": {"queue_remaining": len(self.pending) + (1 if self.running else 0)}}

    # ---- execution ----
    async def worker(self):
        while True:
            item = await self.queue.get()
            if item not in self.pending:
                continue
            self.pending.remove(item)
            self.running = item
            self.interrupt_flag = False
            try:
                await self.execute(*item)
            finally:
                self.running = None
                await self.send("status", {"status": self.queue_info()})

    async def execute(self, number, prompt_id, prompt, extra, outputs):
        sid = extra.get("client_id")
        messages = []

        async def emit(event, data, record=True):
            data = dict(data, prompt_id=prompt_id)
            if record:
                messages.append([event, dict(data, timestamp=int(time.time() * 1000))])
            await self.send(event, data, sid)

        await emit("execution_start", {"timestamp": int(time.time() * 1000)})
        await emit("execution_cached", {"nodes": []})
        texts = " ".join(v for n in prompt.values() for v in (n.get("inputs") or {}).values() if isinstance(v, str))
        results = {}
        status = "success"
        order = [n for n in prompt if n not in outputs] + list(outputs)
        for nid in order:
            node = prompt[nid]
            await emit("executing", {"node": nid, "display_node": nid}, record=False)
            if node["class_type"].startswith(("KSampler", "SamplerCustom")):
                for step in range(1, self.steps + 1):
                    await asyncio.sleep(self.step_delay)
                    if self.interrupt_flag:
                        break
                    await emit("progress", {"value": step, "max": self.steps, "node": nid}, record=False)
                    await self.send_preview(sid)
            if self.interrupt_flag:
                await emit("execution_interrupted", {"node_id": nid, "node_type": node["class_type"], "executed": []})
                status = "error"
                break
            if "FAKE_EXECUTION_ERROR" in texts or "FAKE_OUT_OF_MEMORY" in texts:
                oom = "FAKE_OUT_OF_MEMORY" in texts
                await emit("execution_error", {
                    "node_id": nid, "node_type": node["class_type"], "executed": [],
                    "exception_type": "torch.OutOfMemoryError" if oom else "RuntimeError",
                    "exception_message": ("Allocation on device 0 would exceed allowed memory. (out of memory)"
                                          if oom else "fake execution error"),
                    "traceback": ["  File \"execution.py\", line 1, in execute\n", "RuntimeError: fake\n"],
                    "current_inputs": {}, "current_outputs": {}})
                status = "error"
                break
            if nid in outputs:
                out = self.write_output(node)
                if out:
                    results[nid] = out
                    await emit("executed", {"node": nid, "display_node": nid, "output": out}, record=False)
        if status == "success":
            await emit("execution_success", {"timestamp": int(time.time() * 1000)})
        self.history[prompt_id] = {
            "prompt": [number, prompt_id, prompt, extra, outputs],
            "outputs": results,
            "status": {"status_str": status, "completed": status == "success", "messages": messages},
            "meta": {nid: {"node_id": nid, "display_node": nid, "parent_node": None, "real_node_id": nid}
                     for nid in results},
        }
        # As ComfyUI's worker does after every job, whatever its end.
        await emit("executing", {"node": None}, record=False)

    def next_name(self, prefix, ext):
        self.counter += 1
        sub, _, stem = prefix.replace("\\", "/").rpartition("/")
        return sub, "%s_%05d_%s" % (stem or "ComfyUI", self.counter, ext)

    def write_output(self, node):
        cls = node["class_type"]
        inputs = node.get("inputs") or {}
        prefix = str(inputs.get("filename_prefix") or "ComfyUI")
        if ".." in prefix.split("/"):
            prefix = "ComfyUI"
        if cls in IMAGE_SAVERS:
            kind = IMAGE_SAVERS[cls]
            sub, name = self.next_name(prefix if kind == "output" else "ComfyUI_temp", ".png")
            data = png_bytes(64, 48, (230, 120, 40))
            key, extra = "images", {}
        elif cls in ANIMATION_SAVERS:
            kind = "output"
            sub, name = self.next_name(prefix, ".gif")
            data = gif_bytes(32, 24, [1, 2, 3, 2])
            key, extra = ("gifs", {}) if cls == "VHS_VideoCombine" else ("images", {"animated": [True]})
        elif cls in AUDIO_SAVERS:
            kind = "temp" if cls == "PreviewAudio" else "output"
            sub, name = self.next_name(prefix, ".wav")
            data = None
            key, extra = "audio", {}
        else:
            return None
        folder = os.path.join(self.folder(kind), sub)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        if data is None:
            wav_bytes(path)
        else:
            with open(path, "wb") as f:
                f.write(data)
        return dict({key: [{"filename": name, "subfolder": sub, "type": kind}]}, **extra)


def combo_options(decl):
    """The choices of a COMBO input in either of ComfyUI's two forms, or None."""
    if not isinstance(decl, list) or not decl:
        return None
    if isinstance(decl[0], list):
        return decl[0]
    if decl[0] == "COMBO" and len(decl) > 1 and isinstance(decl[1], dict):
        return decl[1].get("options")
    return None


def set_combo_options(decl, options):
    if isinstance(decl[0], list):
        decl[0] = options
    else:
        decl[1]["options"] = options


def is_loopback(host):
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"


def make_app(fake):
    routes = web.RouteTableDef()

    @web.middleware
    async def origin_mw(request, handler):
        if fake.cors_origin:
            resp = web.Response() if request.method == "OPTIONS" else await handler(request)
            resp.headers["Access-Control-Allow-Origin"] = fake.cors_origin
            resp.headers["Access-Control-Allow-Methods"] = "POST, GET, DELETE, PUT, OPTIONS"
            resp.headers["Access-Control-Allow-Headers"] = "Content-Type, Authorization"
            resp.headers["Access-Control-Allow-Credentials"] = "true"
            return resp
        host, origin = request.headers.get("Host"), request.headers.get("Origin")
        if host and origin:
            h = urllib.parse.urlsplit("//" + host.lower())
            o = urllib.parse.urlparse(origin)
            host_d, origin_d = host.lower(), o.netloc.lower()
            if o.port is None:
                host_d = h.hostname
            if h.port is None:
                origin_d = o.hostname
            if is_loopback(h.hostname) and host_d and origin_d and host_d != origin_d:
                return web.Response(status=403)
        return web.Response() if request.method == "OPTIONS" else await handler(request)

    @routes.get("/ws")
    async def ws_handler(request):
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        sid = request.rel_url.query.get("clientId") or uuid.uuid4().hex
        fake.sockets[sid] = ws
        try:
            await fake.send("status", {"status": fake.queue_info(), "sid": sid}, sid)
            async for msg in ws:
                if msg.type == WSMsgType.ERROR:
                    break
        finally:
            if fake.sockets.get(sid) is ws:
                fake.sockets.pop(sid, None)
        return ws

    @routes.get("/object_info")
    async def object_info(request):
        return web.json_response(fake.live_info())

    @routes.get("/object_info/{cls}")
    async def object_info_one(request):
        info = fake.live_info()
        cls = request.match_info["cls"]
        return web.json_response({cls: info[cls]} if cls in info else {})

    @routes.get("/system_stats")
    async def system_stats(request):
        return web.json_response({
            "system": {"os": os.name, "ram_total": 16 << 30, "ram_free": 8 << 30, "comfyui_version": "fake",
                       "python_version": sys.version, "pytorch_version": "none", "embedded_python": False,
                       "argv": sys.argv},
            "devices": [{"name": "cpu", "type": "cpu", "index": None, "vram_total": 0, "vram_free": 0,
                         "torch_vram_total": 0, "torch_vram_free": 0}]})

    @routes.post("/upload/image")
    async def upload_image(request):
        post = await request.post()
        image = post.get("image")
        if image is None or not getattr(image, "filename", None):
            return web.Response(status=400)
        kind = post.get("type") or "input"
        root = fake.folder(kind)
        sub = post.get("subfolder", "")
        if root is None:
            return web.Response(status=400)
        folder = os.path.abspath(os.path.join(root, os.path.normpath(sub)))
        name = image.filename
        path = os.path.abspath(os.path.join(folder, name))
        if os.path.commonpath((root, path)) != root:
            return web.Response(status=400)
        os.makedirs(folder, exist_ok=True)
        data = image.file.read()
        stem, ext = os.path.splitext(name)
        i = 1
        while os.path.exists(path) and post.get("overwrite") not in ("true", "1"):
            with open(path, "rb") as f:
                if hashlib.sha256(f.read()).digest() == hashlib.sha256(data).digest():
                    break
            name = "%s (%d)%s" % (stem, i, ext)
            path = os.path.join(folder, name)
            i += 1
        with open(path, "wb") as f:
            f.write(data)
        return web.json_response({"name": name, "subfolder": sub, "type": kind})

    @routes.get("/view")
    async def view(request):
        q = request.rel_url.query
        name = q.get("filename")
        if not name:
            return web.Response(status=404)
        if name[0] == "/" or ".." in name:
            return web.Response(status=400)
        root = fake.folder(q.get("type", "output"))
        if root is None:
            return web.Response(status=400)
        folder = root
        if "subfolder" in q:
            folder = os.path.join(root, q["subfolder"])
            if os.path.commonpath((os.path.abspath(folder), root)) != root:
                return web.Response(status=403)
        path = os.path.join(folder, os.path.basename(name))
        if os.path.isfile(path):
            return web.FileResponse(path, headers={"Content-Disposition": 'filename="%s"' % os.path.basename(name)})
        return web.Response(status=404)

    @routes.post("/prompt")
    async def post_prompt(request):
        data = await request.json()
        if "prompt" not in data:
            return web.json_response({"error": "no prompt", "node_errors": []}, status=400)
        prompt = data["prompt"]
        error, node_errors = fake.validate(prompt)
        if error:
            return web.json_response({"error": error, "node_errors": node_errors}, status=400)
        number = fake.number
        fake.number += 1
        prompt_id = str(uuid.uuid4())
        extra = dict(data.get("extra_data") or {})
        if "client_id" in data:
            extra["client_id"] = data["client_id"]
        info = fake.object_info
        outputs = [nid for nid, n in prompt.items() if info[n["class_type"]].get("output_node")]
        item = (number, prompt_id, prompt, extra, outputs)
        fake.pending.append(item)
        await fake.queue.put(item)
        await fake.send("status", {"status": fake.queue_info()})
        return web.json_response({"prompt_id": prompt_id, "number": number, "node_errors": {}})

    @routes.get("/prompt")
    async def get_prompt(request):
        return web.json_response(fake.queue_info())

    @routes.get("/queue")
    async def get_queue(request):
        return web.json_response({"queue_running": [list(fake.running[:4])] if fake.running else [],
                                  "queue_pending": [list(p[:4]) for p in fake.pending]})

    @routes.post("/queue")
    async def post_queue(request):
        data = await request.json()
        if data.get("clear"):
            fake.pending.clear()
        for pid in data.get("delete") or []:
            fake.pending[:] = [p for p in fake.pending if p[1] != pid]
        return web.Response(status=200)

    @routes.post("/interrupt")
    async def interrupt(request):
        try:
            data = await request.json()
        except ValueError:
            data = {}
        target = data.get("prompt_id") if isinstance(data, dict) else None
        # With a prompt id only that job is interrupted, as newer ComfyUI does.
        if fake.running and (not target or fake.running[1] == target):
            fake.interrupt_flag = True
        return web.Response(status=200)

    @routes.get("/history")
    async def history(request):
        items = list(fake.history.items())
        max_items = request.rel_url.query.get("max_items")
        if max_items is not None:
            items = items[-int(max_items):]
        return web.json_response(dict(items))

    @routes.get("/history/{prompt_id}")
    async def history_one(request):
        pid = request.match_info["prompt_id"]
        return web.json_response({pid: fake.history[pid]} if pid in fake.history else {})

    @routes.post("/history")
    async def post_history(request):
        data = await request.json()
        if data.get("clear"):
            fake.history.clear()
        for pid in data.get("delete") or []:
            fake.history.pop(pid, None)
        return web.Response(status=200)

    app = web.Application(middlewares=[origin_mw], client_max_size=512 * 1024 * 1024)
    app.add_routes(routes)
    # ComfyUI answers every route under /api as well.
    app.add_routes([web.route(r.method, "/api" + r.path, r.handler) for r in routes if isinstance(r, web.RouteDef)])
    return app


def default_object_info():
    for path in (os.environ.get("FAKE_COMFY_OBJECT_INFO"), os.path.join(HERE, "object_info.json"),
                 os.path.join(REAL_HERE, "..", "..", "..", "shared", "fixtures", "object_info.json")):
        if path and os.path.isfile(path):
            return path
    return None


def main(argv=None):
    p = argparse.ArgumentParser(description="fake ComfyUI for tests")
    p.add_argument("--port", type=int, default=8188)
    p.add_argument("--listen", default="127.0.0.1", nargs="?", const="0.0.0.0,::")
    p.add_argument("--enable-cors-header", nargs="?", const="*", default=None)
    p.add_argument("--cpu", action="store_true")
    p.add_argument("--base-directory")
    p.add_argument("--object-info")
    p.add_argument("--steps", type=int, default=4)
    p.add_argument("--step-delay", type=float, default=0.05)
    args, _ = p.parse_known_args(argv)

    info_path = args.object_info or default_object_info()
    if not info_path:
        sys.stderr.write("fake ComfyUI: no object_info.json found\n")
        return 2
    with open(info_path, "r", encoding="utf-8") as f:
        object_info = json.load(f)

    temp = None
    base = args.base_directory
    if not base:
        if os.path.basename(__file__) == "main.py":
            base = HERE
        else:
            base = temp = tempfile.mkdtemp(prefix="fake-comfy-")
    # Tests bind loopback only, whatever --listen asks for.
    host = args.listen if is_loopback(args.listen.split(",")[0]) else "127.0.0.1"

    try:
        asyncio.run(serve(FakeComfy(os.path.abspath(base), object_info, args.enable_cors_header, args.steps,
                                    args.step_delay), host, args.port))
    finally:
        if temp:
            shutil.rmtree(temp, ignore_errors=True)
    return 0


async def serve(fake, host, port):
    """Serves until SIGTERM or SIGINT, then closes everything and returns."""
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    # The loop's own handlers only set the event, so the signal never lands as an
    # exception inside a request handler, the worker or a thread.
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    runner = web.AppRunner(make_app(fake), access_log=None, handle_signals=False)
    await runner.setup()
    # Tests never wait for open connections to drain.
    site = web.TCPSite(runner, host, port, shutdown_timeout=0.5)
    await site.start()
    print(site._server.sockets[0].getsockname()[1], flush=True)
    worker = asyncio.ensure_future(fake.worker())
    try:
        await stop.wait()
    finally:
        worker.cancel()
        await asyncio.gather(worker, return_exceptions=True)
        await runner.cleanup()


if __name__ == "__main__":
    sys.exit(main())
