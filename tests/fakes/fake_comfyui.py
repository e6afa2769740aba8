"""A small ComfyUI for tests: its HTTP and WebSocket protocol, without models.

Run with Debian's python3 (aiohttp). `--port 0` picks a free port; the port is
printed on the first line of standard output. Copied or linked as `main.py`
into a folder, it also stands in for a ComfyUI installation: it accepts
ComfyUI's own `--port`, `--listen`, `--enable-cors-header`, `--cpu`,
`--preview-method` and `--max-upload-size`.

It answers as ComfyUI 0.3.64 does: only output nodes and what they link to are
validated and run, a prompt with some valid outputs runs those and reports the
rest in `node_errors`, unchanged nodes come from the cache, messages of a job
queued without `client_id` reach nobody (progress and status reach everyone),
and previews are sent only when a preview method is chosen.

Jobs write real files: PNG images, GIF animations for video savers, WAV audio.
A node whose text input holds FAKE_EXECUTION_ERROR fails in execution;
FAKE_OUT_OF_MEMORY fails it with a memory error.
"""

import argparse
import asyncio
import hashlib
import heapq
import io
import ipaddress
import json
import math
import mimetypes
import os
import re
import shutil
import signal
import socket
import struct
import sys
import tempfile
import time
import traceback
import urllib.parse
import uuid
import wave
import zlib

from aiohttp import WSMsgType, web

HERE = os.path.dirname(os.path.abspath(__file__))
REAL_HERE = os.path.dirname(os.path.realpath(__file__))
VERSION = "0.3.64"
# From this release on ComfyUI also checks choices of the ["COMBO", {"options": ...}]
# form (the newer node definitions), so a missing model there is refused up front.
CHECKS_COMBO_FORM_FROM = (0, 8, 0)


def version_tuple(text):
    return tuple(int(p) for p in re.findall(r"\d+", text)[:3])

# Loader inputs whose choices are the files of a models sub-folder.
MODEL_INPUTS = {
    "ckpt_name": "checkpoints", "unet_name": "diffusion_models", "clip_name": "text_encoders",
    "clip_name1": "text_encoders", "clip_name2": "text_encoders", "vae_name": "vae",
    "lora_name": "loras", "control_net_name": "controlnet", "model_name": "upscale_models",
}
MODEL_FOLDERS = ["checkpoints", "configs", "loras", "vae", "text_encoders", "diffusion_models", "clip_vision",
                 "style_models", "embeddings", "diffusers", "vae_approx", "controlnet", "gligen", "upscale_models",
                 "custom_nodes", "hypernetworks", "photomaker", "classifiers", "model_patches", "audio_encoders"]
# Loaders whose choices are the top-level input files of these content types (None: every file).
MEDIA_LOADERS = {"LoadImage": ("image", ["image"]), "LoadImageMask": ("image", None),
                 "LoadAudio": ("audio", ["audio", "video"]), "LoadVideo": ("file", ["video"]),
                 "VHS_LoadVideo": ("video", ["video"])}
# Loaders that check their file themselves instead of against the choice list.
FILE_CHECKS = {"LoadImage": ("image", "Invalid image file: {}"), "LoadImageMask": ("image", "Invalid image file: {}"),
               "LoadImageOutput": ("image", "Invalid image file: {}"), "LoadAudio": ("audio", "Invalid audio file: {}"),
               "LoadVideo": ("file", "Invalid video file: {}"), "LoadLatent": ("latent", "Invalid latent file: {}")}
IMAGE_SAVERS = {"SaveImage": "output", "PreviewImage": "temp"}
ANIMATION_SAVERS = {"SaveVideo", "SaveWEBM", "SaveAnimatedWEBP", "SaveAnimatedPNG", "VHS_VideoCombine"}
AUDIO_SAVERS = {"SaveAudio", "SaveAudioMP3", "SaveAudioOpus", "PreviewAudio"}
OOM_TIPS = ("This error means you ran out of memory on your GPU.\n\nTIPS: If the workflow worked before you might "
            "have accidentally set the batch_size to a large number.")
MAX_HISTORY = 10000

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

class InterruptProcessing(Exception):
    pass


class NodeFailure(Exception):
    def __init__(self, exc_type, message):
        super().__init__(message)
        self.exc_type = exc_type


def input_info(spec, name):
    """(type, category, extra options) of one input of a class, as ComfyUI reads INPUT_TYPES."""
    inputs = spec.get("input") or {}
    for category in ("required", "optional", "hidden"):
        group = inputs.get(category) or {}
        if name in group:
            decl = group[name]
            decl = decl if isinstance(decl, list) else [decl]
            extra = decl[1] if len(decl) > 1 and isinstance(decl[1], dict) else {}
            return decl[0], category, extra
    return None, None, None


def types_match(received, wanted):
    if received == wanted or "*" in (received, wanted):
        return True
    if not isinstance(received, str) or not isinstance(wanted, str):
        return False
    return bool({t.strip() for t in received.split(",")} & {t.strip() for t in wanted.split(",")})


def is_link(value):
    return isinstance(value, list) and len(value) == 2 and isinstance(value[0], str) and isinstance(value[1], (int, float))


def full_type_name(cls):
    return cls.__qualname__ if cls.__module__ == "builtins" else cls.__module__ + "." + cls.__qualname__


def content_type(name):
    mime, _ = mimetypes.guess_type(name, strict=False)
    return mime.split("/")[0] if mime else None


class FakeComfy:
    def __init__(self, base, object_info, cors_origin, steps, step_delay, previews=False, max_upload_mb=100,
                 version=VERSION):
        self.base = base
        self.version = version
        self.checks_combo_form = version_tuple(version) >= CHECKS_COMBO_FORM_FROM
        for sub in ("input", "output", "temp", "models"):
            os.makedirs(os.path.join(base, sub), exist_ok=True)
        self.object_info = object_info
        self.cors_origin = cors_origin
        self.steps = steps
        self.step_delay = step_delay
        self.previews = previews
        self.max_upload = int(max_upload_mb * 1024 * 1024)
        self.sockets = {}
        self.sockets_metadata = {}
        self.history = {}
        self.queue = []            # heap of (number, prompt_id, prompt, extra_data, outputs)
        self.running = {}          # task number -> item
        self.task_counter = 0
        self.queue_changed = asyncio.Event()
        self.interrupt_flag = False
        self.number = 0
        self.client_id = None
        self.last_node_id = None
        self.outputs_cache = {}    # node signature -> True once the node ran
        self.ui_cache = {}         # node signature -> {"meta": ..., "output": ...}

    # ---- folders ----
    def folder(self, kind):
        return os.path.join(self.base, kind) if kind in ("input", "output", "temp") else None

    def files_in(self, sub):
        root = os.path.join(self.base, sub)
        out = []
        for dirpath, _, names in os.walk(root, followlinks=True):
            for n in names:
                out.append(os.path.relpath(os.path.join(dirpath, n), root).replace(os.sep, "/"))
        return sorted(out)

    def input_files(self, kinds):
        root = self.folder("input")
        names = sorted(n for n in os.listdir(root) if os.path.isfile(os.path.join(root, n)))
        return names if kinds is None else [n for n in names if content_type(n) in kinds]

    def live_info(self):
        """object_info with the choice lists that ComfyUI builds from its folders."""
        info = json.loads(json.dumps(self.object_info))
        for cls, spec in info.items():
            for group in ("required", "optional"):
                for name, decl in (spec.get("input", {}).get(group) or {}).items():
                    if cls in MEDIA_LOADERS and MEDIA_LOADERS[cls][0] == name:
                        files = self.input_files(MEDIA_LOADERS[cls][1])
                    elif name in MODEL_INPUTS:
                        files = self.files_in(os.path.join("models", MODEL_INPUTS[name]))
                    else:
                        continue
                    if combo_options(decl) is not None:
                        set_combo_options(decl, files)
        return info

    def annotated_path(self, name):
        for suffix, kind in ((" [output]", "output"), (" [input]", "input"), (" [temp]", "temp")):
            if name.endswith(suffix.strip()):
                return name[:-len(suffix)], self.folder(kind)
        return name, None

    # ---- validation (the replies of ComfyUI's /prompt) ----
    def validate(self, prompt, partial_targets=None):
        """(ok, error, outputs to run, node_errors)."""
        if not isinstance(prompt, dict):
            return False, {"type": "invalid_prompt", "message": "Invalid prompt", "details": "",
                           "extra_info": {}}, [], {}
        info = self.live_info()
        outputs = []
        for nid, node in prompt.items():
            if not isinstance(node, dict) or "class_type" not in node:
                return False, {"type": "invalid_prompt",
                               "message": "Cannot execute because a node is missing the class_type property.",
                               "details": "Node ID '#%s'" % nid, "extra_info": {}}, [], {}
            cls = node["class_type"]
            if cls not in info:
                return False, {"type": "invalid_prompt",
                               "message": "Cannot execute because node %s does not exist." % cls,
                               "details": "Node ID '#%s'" % nid, "extra_info": {}}, [], {}
            if info[cls].get("output_node") is True and (partial_targets is None or nid in partial_targets):
                outputs.append(nid)
        if not outputs:
            return False, {"type": "prompt_no_outputs", "message": "Prompt has no outputs", "details": "",
                           "extra_info": {}}, [], {}
        good, failed, node_errors, validated = [], [], {}, {}
        for out in outputs:
            try:
                valid, reasons = self.validate_node(prompt, out, validated, info)
            except Exception as ex:
                valid = False
                reasons = [{"type": "exception_during_validation", "message": "Exception when validating node",
                            "details": str(ex), "extra_info": {"exception_type": full_type_name(type(ex)),
                                                               "traceback": traceback.format_tb(ex.__traceback__)}}]
                validated[out] = (False, reasons)
            if valid:
                good.append(out)
                continue
            failed.append((out, reasons))
            # As ComfyUI does, every node known to have errors of its own so far
            # is marked as blocking this output; nodes that fail only because of
            # an upstream node are left out.
            for nid, (ok, why) in validated.items():
                if not ok and why:
                    entry = node_errors.setdefault(nid, {"errors": why, "dependent_outputs": [],
                                                         "class_type": prompt[nid]["class_type"]})
                    entry["dependent_outputs"].append(out)
        if not good:
            lines = ["%s: %s" % (e["message"], e["details"]) for _, reasons in failed for e in reasons]
            return False, {"type": "prompt_outputs_failed_validation", "message": "Prompt outputs failed validation",
                           "details": "\n".join(lines), "extra_info": {}}, [], node_errors
        return True, None, good, node_errors

    def validate_node(self, prompt, nid, validated, info):
        if nid in validated:
            return validated[nid]
        node = prompt[nid]
        inputs = node.get("inputs") or {}
        cls = node["class_type"]
        spec = info[cls]
        names = list((spec.get("input", {}).get("required") or {})) + \
            [n for n in (spec.get("input", {}).get("optional") or {}) if n not in (spec.get("input", {}).get("required") or {})]
        checked = FILE_CHECKS.get(cls)
        errors, valid = [], True
        for name in names:
            in_type, category, extra = input_info(spec, name)
            if name not in inputs:
                if category == "required":
                    errors.append({"type": "required_input_missing", "message": "Required input is missing",
                                   "details": name, "extra_info": {"input_name": name}})
                continue
            val = inputs[name]
            config = [in_type, extra]
            if isinstance(val, list):
                if len(val) != 2:
                    errors.append({"type": "bad_linked_input",
                                   "message": "Bad linked input, must be a length-2 list of [node_id, slot_index]",
                                   "details": name, "extra_info": {"input_name": name, "input_config": config,
                                                                   "received_value": val}})
                    continue
                src = val[0]
                src_cls = prompt[src]["class_type"]
                received = tuple(info[src_cls].get("output") or ())[val[1]]
                if not types_match(received, in_type):
                    errors.append({"type": "return_type_mismatch", "message": "Return type mismatch between linked nodes",
                                   "details": "%s, received_type(%s) mismatch input_type(%s)" % (name, received, in_type),
                                   "extra_info": {"input_name": name, "input_config": config,
                                                  "received_type": received, "linked_node": val}})
                    continue
                try:
                    if not self.validate_node(prompt, src, validated, info)[0]:
                        valid = False
                except Exception as ex:
                    valid = False
                    validated[src] = (False, [{
                        "type": "exception_during_inner_validation", "message": "Exception when validating inner node",
                        "details": str(ex), "extra_info": {
                            "input_name": name, "input_config": config, "exception_message": str(ex),
                            "exception_type": full_type_name(type(ex)),
                            "traceback": traceback.format_tb(ex.__traceback__), "linked_node": val}}])
                continue
            if isinstance(val, dict) and "__value__" in val:
                val = inputs[name] = val["__value__"]
            try:
                convert = {"INT": int, "FLOAT": float, "STRING": str, "BOOLEAN": bool}.get(in_type) \
                    if isinstance(in_type, str) else None
                if convert:
                    val = inputs[name] = convert(val)
            except Exception as ex:
                errors.append({"type": "invalid_input_type",
                               "message": "Failed to convert an input value to a %s value" % in_type,
                               "details": "%s, %s, %s" % (name, val, ex),
                               "extra_info": {"input_name": name, "input_config": config, "received_value": val,
                                              "exception_message": str(ex)}})
                continue
            if checked and checked[0] == name:
                continue
            if "min" in extra and val < extra["min"]:
                errors.append({"type": "value_smaller_than_min",
                               "message": "Value {} smaller than min of {}".format(val, extra["min"]),
                               "details": name, "extra_info": {"input_name": name, "input_config": config,
                                                               "received_value": val}})
                continue
            if "max" in extra and val > extra["max"]:
                errors.append({"type": "value_bigger_than_max",
                               "message": "Value {} bigger than max of {}".format(val, extra["max"]),
                               "details": name, "extra_info": {"input_name": name, "input_config": config,
                                                               "received_value": val}})
                continue
            # Before 0.8 only the list form of choices is checked.
            choices = in_type if isinstance(in_type, list) else \
                extra.get("options", []) if in_type == "COMBO" and self.checks_combo_form else None
            if choices is not None and val not in choices:
                many = len(choices) > 20
                errors.append({"type": "value_not_in_list", "message": "Value not in list",
                               "details": "%s: '%s' not in %s" % (name, val, "(list of length %d)" % len(choices)
                                                                  if many else str(choices)),
                               "extra_info": {"input_name": name, "input_config": None if many else config,
                                              "received_value": val}})
        if checked and checked[0] in inputs and not isinstance(inputs[checked[0]], list):
            name, _ = self.annotated_path(str(inputs[checked[0]]))
            root = self.annotated_path(str(inputs[checked[0]]))[1] or self.folder("input")
            if not os.path.exists(os.path.join(root, name)):
                errors.append({"type": "custom_validation_failed", "message": "Custom validation failed for node",
                               "details": "%s - %s" % (checked[0], checked[1].format(inputs[checked[0]])),
                               "extra_info": {"input_name": checked[0]}})
        result = (not errors and valid, errors)
        validated[nid] = result
        return result

    # ---- messages ----
    async def send(self, event, data, sid=None):
        if isinstance(data, (bytes, bytearray)):
            msg, binary = struct.pack(">I", event) + bytes(data), True
        else:
            msg, binary = json.dumps({"type": event, "data": data}), False
        targets = list(self.sockets.values()) if sid is None else [self.sockets[sid]] if sid in self.sockets else []
        for ws in targets:
            if ws.closed:
                continue
            try:
                await (ws.send_bytes(msg) if binary else ws.send_str(msg))
            except (ConnectionError, RuntimeError):
                pass

    def queue_info(self):
        return {"exec_info": {"queue_remaining": len(self.queue) + len(self.running)}}

    async def queue_updated(self):
        await self.send("status", {"status": self.queue_info()})

    def supports(self, sid, feature):
        return (self.sockets_metadata.get(sid) or {}).get("feature_flags", {}).get(feature) is True

    # ---- queue ----
    async def put(self, item):
        heapq.heappush(self.queue, item)
        await self.queue_updated()
        self.queue_changed.set()

    async def worker(self):
        while True:
            while not self.queue:
                self.queue_changed.clear()
                await self.queue_changed.wait()
            item = heapq.heappop(self.queue)
            task = self.task_counter
            self.task_counter += 1
            self.running[task] = json.loads(json.dumps(item))
            await self.queue_updated()
            job = Job(self, item)
            await job.run()
            prompt = self.running.pop(task)
            if len(self.history) > MAX_HISTORY:
                self.history.pop(next(iter(self.history)))
            self.history[item[1]] = dict({"prompt": prompt, "outputs": {}, "status": job.status()}, **job.results())
            await self.queue_updated()
            if self.client_id is not None:
                await self.send("executing", {"node": None, "prompt_id": item[1]}, self.client_id)

    # ---- outputs ----
    def next_name(self, folder, prefix, ext):
        sub, _, stem = prefix.replace("\\", "/").rpartition("/")
        stem = stem or "ComfyUI"
        path = os.path.join(folder, sub)
        pattern = re.compile(re.escape(stem) + r"_(\d{5})_")
        counter = 1
        if os.path.isdir(path):
            found = [int(m.group(1)) for m in map(pattern.match, os.listdir(path)) if m]
            counter = max(found, default=0) + 1
        return sub, "%s_%05d_%s" % (stem, counter, ext)

    def write_output(self, node):
        cls = node["class_type"]
        inputs = node.get("inputs") or {}
        prefix = str(inputs.get("filename_prefix") or "ComfyUI")
        if ".." in prefix.replace("\\", "/").split("/") or prefix.startswith("/"):
            prefix = "ComfyUI"
        if cls in IMAGE_SAVERS:
            kind = IMAGE_SAVERS[cls]
            prefix = prefix if kind == "output" else "ComfyUI_temp"
            ext, data, key, extra = ".png", png_bytes(64, 48, (230, 120, 40)), "images", {}
        elif cls in ANIMATION_SAVERS:
            kind, ext, data = "output", ".gif", gif_bytes(32, 24, [1, 2, 3, 2])
            key, extra = ("gifs", {}) if cls == "VHS_VideoCombine" else ("images", {"animated": [True]})
        elif cls in AUDIO_SAVERS:
            kind = "temp" if cls == "PreviewAudio" else "output"
            ext, data, key, extra = ".wav", None, "audio", {}
        else:
            return None
        sub, name = self.next_name(self.folder(kind), prefix, ext)
        folder = os.path.join(self.folder(kind), sub)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        if data is None:
            wav_bytes(path)
        else:
            with open(path, "wb") as f:
                f.write(data)
        return dict({key: [{"filename": name, "subfolder": sub, "type": kind}]}, **extra)

    def signature(self, prompt, nid, memo, info):
        """What decides whether a node's earlier result can be reused."""
        if nid in memo:
            return memo[nid]
        node = prompt.get(nid) if isinstance(nid, str) else None
        if node is None:
            memo[nid] = None
            return None
        memo[nid] = None  # a cycle is never cached
        cls = node["class_type"]
        parts = [cls]
        hidden = ((info.get(cls) or {}).get("input") or {}).get("hidden") or {}
        if "UNIQUE_ID" in [v if isinstance(v, str) else (v[0] if v else None) for v in hidden.values()]:
            parts.append(nid)
        if cls in FILE_CHECKS:
            name, root = self.annotated_path(str((node.get("inputs") or {}).get(FILE_CHECKS[cls][0], "")))
            try:
                with open(os.path.join(root or self.folder("input"), name), "rb") as f:
                    parts.append(hashlib.sha256(f.read()).hexdigest())
            except OSError:
                memo[nid] = None
                return None
        for key in sorted((node.get("inputs") or {})):
            val = node["inputs"][key]
            if is_link(val):
                up = self.signature(prompt, val[0], memo, info)
                if up is None:
                    return None
                parts.append([key, "LINK", up, val[1]])
            else:
                parts.append([key, val])
        memo[nid] = hashlib.sha256(json.dumps(parts, sort_keys=True, default=str).encode()).hexdigest()
        return memo[nid]


class Job:
    """One queued prompt run through, sending what ComfyUI's executor sends."""

    def __init__(self, fake, item):
        self.fake = fake
        self.number, self.prompt_id, self.prompt, self.extra, self.outputs = item
        self.messages = []
        self.success = True
        self.executed = []
        self.progress = {}
        self.sigs = {}
        self.ui = {}

    def status(self):
        return {"status_str": "success" if self.success else "error", "completed": self.success,
                "messages": self.messages}

    def results(self):
        outputs, meta = {}, {}
        for nid in self.prompt:
            sig = self.sigs.get(nid)
            ui = self.ui.get(nid) or (self.fake.ui_cache.get(sig) if sig is not None else None)
            if ui is not None:
                outputs[nid], meta[nid] = ui["output"], ui["meta"]
        return {"outputs": outputs, "meta": meta}

    async def message(self, event, data, broadcast=False):
        data = dict(data, timestamp=int(time.time() * 1000))
        self.messages.append([event, data])
        if self.fake.client_id is not None or broadcast:
            await self.fake.send(event, data, self.fake.client_id)

    async def progress_state(self, nid, state, value=None, max_value=None):
        entry = self.progress.setdefault(nid, {"state": "pending", "value": 0, "max": 1})
        entry["state"] = state
        if state == "running":
            entry["value"], entry["max"] = (0.0, 1.0) if value is None else (value, max_value)
        elif state == "finished":
            entry["value"] = entry["max"]
        nodes = {n: {"value": e["value"], "max": e["max"], "state": e["state"], "node_id": n,
                     "prompt_id": self.prompt_id, "display_node_id": n, "parent_node_id": None, "real_node_id": n}
                 for n, e in self.progress.items() if e["state"] != "pending"}
        await self.fake.send("progress_state", {"prompt_id": self.prompt_id, "nodes": nodes}, self.fake.client_id)

    def check_interrupt(self):
        if self.fake.interrupt_flag:
            self.fake.interrupt_flag = False
            raise InterruptProcessing()

    async def run(self):
        fake = self.fake
        fake.interrupt_flag = False
        fake.client_id = self.extra.get("client_id")
        await self.message("execution_start", {"prompt_id": self.prompt_id})
        info = fake.object_info
        memo = {}
        self.sigs = {nid: fake.signature(self.prompt, nid, memo, info) for nid in self.prompt}
        used = set(self.sigs.values())
        for cache in (fake.outputs_cache, fake.ui_cache):
            for key in [k for k in cache if k not in used]:
                del cache[key]
        cached = [nid for nid in self.prompt if self.sigs[nid] in fake.outputs_cache]
        await self.message("execution_cached", {"nodes": cached, "prompt_id": self.prompt_id})
        current_outputs = list(self.prompt)
        order = ExecutionOrder(self.prompt, info, lambda n: self.sigs.get(n) in fake.outputs_cache)
        for nid in self.outputs:
            order.add(nid)
        while not order.empty():
            nid = order.pick()
            try:
                await self.execute(nid)
            except InterruptProcessing:
                self.success = False
                await self.message("execution_interrupted", {
                    "prompt_id": self.prompt_id, "node_id": nid, "node_type": self.prompt[nid]["class_type"],
                    "executed": list(self.executed)}, broadcast=True)
                break
            except NodeFailure as ex:
                self.success = False
                node = self.prompt[nid]
                await self.message("execution_error", {
                    "prompt_id": self.prompt_id, "node_id": nid, "node_type": node["class_type"],
                    "executed": list(self.executed),
                    "exception_message": "{}\n{}".format(ex, OOM_TIPS if ex.exc_type == "torch.OutOfMemoryError" else ""),
                    "exception_type": ex.exc_type,
                    "traceback": ['  File "execution.py", line 1, in execute\n',
                                  "%s: %s\n" % (ex.exc_type, ex)],
                    "current_inputs": {k: [v if v is None or isinstance(v, (int, float, bool, str)) else str(v)]
                                       for k, v in (node.get("inputs") or {}).items() if not is_link(v)},
                    "current_outputs": current_outputs})
                break
            order.done(nid)
        else:
            await self.message("execution_success", {"prompt_id": self.prompt_id})
        fake.last_node_id = None

    async def execute(self, nid):
        fake = self.fake
        node = self.prompt[nid]
        sig = self.sigs.get(nid)
        if sig in fake.outputs_cache:
            if fake.client_id is not None:
                ui = fake.ui_cache.get(sig) or {}
                await fake.send("executed", {"node": nid, "display_node": nid, "output": ui.get("output"),
                                             "prompt_id": self.prompt_id}, fake.client_id)
            await self.progress_state(nid, "finished")
            return
        await self.progress_state(nid, "running")
        if fake.client_id is not None:
            fake.last_node_id = nid
            await fake.send("executing", {"node": nid, "display_node": nid, "prompt_id": self.prompt_id},
                            fake.client_id)
        self.check_interrupt()
        # Let the messages out before the node's own work, as ComfyUI's publisher does.
        await asyncio.sleep(0)
        texts = " ".join(v for v in (node.get("inputs") or {}).values() if isinstance(v, str))
        if "FAKE_OUT_OF_MEMORY" in texts:
            raise NodeFailure("torch.OutOfMemoryError",
                              "Allocation on device 0 would exceed allowed memory. (out of memory)")
        if "FAKE_EXECUTION_ERROR" in texts:
            raise NodeFailure("RuntimeError", "fake execution error")
        if node["class_type"].startswith(("KSampler", "SamplerCustom")):
            for step in range(1, fake.steps + 1):
                await asyncio.sleep(fake.step_delay)
                self.check_interrupt()
                await self.step(nid, step)
        out = fake.write_output(node) if nid in self.outputs or self.is_output(node) else None
        if out:
            self.ui[nid] = {"meta": {"node_id": nid, "display_node": nid, "parent_node": None, "real_node_id": nid},
                            "output": out}
            if sig is not None:
                fake.ui_cache[sig] = self.ui[nid]
            if fake.client_id is not None:
                await fake.send("executed", {"node": nid, "display_node": nid, "output": out,
                                             "prompt_id": self.prompt_id}, fake.client_id)
        if sig is not None:
            fake.outputs_cache[sig] = True
        await self.progress_state(nid, "finished")
        self.executed.append(nid)

    def is_output(self, node):
        return (self.fake.object_info.get(node["class_type"]) or {}).get("output_node") is True

    async def step(self, nid, step):
        fake = self.fake
        sid = fake.client_id
        await self.progress_state(nid, "running", step, fake.steps)
        preview = preview_jpeg() if fake.previews else None
        if preview and fake.supports(sid, "supports_preview_metadata"):
            meta = json.dumps({"node_id": nid, "prompt_id": self.prompt_id, "display_node_id": nid,
                               "parent_node_id": None, "real_node_id": nid, "image_type": "image/jpeg"}).encode()
            await fake.send(4, struct.pack(">I", len(meta)) + meta + preview, sid)
        await fake.send("progress", {"value": step, "max": fake.steps, "prompt_id": self.prompt_id, "node": nid}, sid)
        if preview and not fake.supports(sid, "supports_preview_metadata"):
            await fake.send(1, struct.pack(">I", 1) + preview, sid)


class ExecutionOrder:
    """The order ComfyUI runs nodes in: a node once all it links to has run;
    among the ready ones an output node first, then one feeding an output."""

    def __init__(self, prompt, info, cached):
        self.prompt, self.info, self.cached = prompt, info, cached
        self.pending = {}      # node -> number of unfinished nodes it waits for
        self.blocking = {}     # node -> nodes waiting for it

    def add(self, root):
        todo, links = [root], []
        while todo:
            nid = todo.pop()
            if nid in self.pending:
                continue
            self.pending[nid] = 0
            self.blocking[nid] = set()
            for val in (self.prompt[nid].get("inputs") or {}).values():
                if is_link(val) and not self.cached(val[0]):
                    todo.append(val[0])
                    links.append((val[0], nid))
        for src, dst in links:
            if dst not in self.blocking[src]:
                self.blocking[src].add(dst)
                self.pending[dst] += 1

    def empty(self):
        return not self.pending

    def is_output(self, nid):
        return (self.info.get(self.prompt[nid]["class_type"]) or {}).get("output_node") is True

    def pick(self):
        ready = [n for n, count in self.pending.items() if count == 0]
        for test in (lambda n: self.is_output(n),
                     lambda n: any(self.is_output(b) for b in self.blocking[n]),
                     lambda n: any(self.is_output(c) for b in self.blocking[n] for c in self.blocking[b])):
            for nid in ready:
                if test(nid):
                    return nid
        return ready[0]

    def done(self, nid):
        del self.pending[nid]
        for dst in self.blocking.pop(nid):
            self.pending[dst] -= 1


_PREVIEW = []


def preview_jpeg():
    """A small JPEG, as ComfyUI's latent previews are."""
    if not _PREVIEW:
        from PIL import Image
        buf = io.BytesIO()
        Image.new("RGB", (16, 16), (120, 120, 200)).save(buf, format="JPEG", quality=95)
        _PREVIEW.append(buf.getvalue())
    return _PREVIEW[0]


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
    if host is None:
        return False
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        pass
    loopback = False
    for family in (socket.AF_INET, socket.AF_INET6):
        try:
            for *_, addr in socket.getaddrinfo(host, None, family, socket.SOCK_STREAM):
                if not ipaddress.ip_address(addr[0]).is_loopback:
                    return loopback
                loopback = True
        except socket.gaierror:
            pass
    return loopback


def make_app(fake):
    # ComfyUI's own additions to the type table (.js then is not "text/javascript").
    mimetypes.init()
    mimetypes.add_type("application/javascript; charset=utf-8", ".js")
    mimetypes.add_type("image/webp", ".webp")
    routes = web.RouteTableDef()

    @web.middleware
    async def cors_mw(request, handler):
        resp = web.Response() if request.method == "OPTIONS" else await handler(request)
        resp.headers["Access-Control-Allow-Origin"] = fake.cors_origin
        resp.headers["Access-Control-Allow-Methods"] = "POST, GET, DELETE, PUT, OPTIONS"
        resp.headers["Access-Control-Allow-Headers"] = "Content-Type, Authorization"
        resp.headers["Access-Control-Allow-Credentials"] = "true"
        return resp

    # Without the CORS flag ComfyUI refuses a request whose Origin names
    # another host than the loopback Host it was sent to.
    @web.middleware
    async def origin_mw(request, handler):
        host, origin = request.headers.get("Host"), request.headers.get("Origin")
        if host and origin:
            host_d = host.lower()
            o = urllib.parse.urlparse(origin)
            origin_d = o.netloc.lower()
            h = urllib.parse.urlsplit("//" + host_d)
            loopback = is_loopback(h.hostname)
            if o.port is None:
                host_d = h.hostname
            if h.port is None:
                origin_d = o.hostname
            if loopback and host_d and origin_d and host_d != origin_d:
                return web.Response(status=403)
        return web.Response() if request.method == "OPTIONS" else await handler(request)

    @routes.get("/ws")
    async def ws_handler(request):
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        sid = request.rel_url.query.get("clientId", "")
        if sid:
            fake.sockets.pop(sid, None)  # a reconnect takes the id over
        else:
            sid = uuid.uuid4().hex
        fake.sockets[sid] = ws
        fake.sockets_metadata[sid] = {"feature_flags": {}}
        try:
            await fake.send("status", {"status": fake.queue_info(), "sid": sid}, sid)
            if fake.client_id == sid and fake.last_node_id is not None:
                await fake.send("executing", {"node": fake.last_node_id}, sid)
            first = True
            async for msg in ws:
                if msg.type != WSMsgType.TEXT:
                    continue
                try:
                    data = json.loads(msg.data)
                except ValueError:
                    continue
                if first and isinstance(data, dict) and data.get("type") == "feature_flags":
                    flags = data.get("data")
                    fake.sockets_metadata.setdefault(sid, {})["feature_flags"] = flags if isinstance(flags, dict) else {}
                    await fake.send("feature_flags", features(), sid)
                first = False
        finally:
            # As ComfyUI does: the id goes, whichever socket holds it now.
            fake.sockets.pop(sid, None)
            fake.sockets_metadata.pop(sid, None)
        return ws

    def features():
        return {"supports_preview_metadata": True, "max_upload_size": fake.max_upload}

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
            "system": {"os": os.name, "ram_total": 16 << 30, "ram_free": 8 << 30, "comfyui_version": fake.version,
                       "required_frontend_version": "1.27.10", "installed_templates_version": None,
                       "required_templates_version": "0.1.95", "python_version": sys.version,
                       "pytorch_version": "none", "embedded_python": False, "argv": sys.argv},
            "devices": [{"name": "cpu", "type": "cpu", "index": None, "vram_total": 16 << 30, "vram_free": 8 << 30,
                         "torch_vram_total": 16 << 30, "torch_vram_free": 8 << 30}]})

    @routes.get("/features")
    async def get_features(request):
        return web.json_response(features())

    @routes.get("/models")
    async def list_model_types(request):
        return web.json_response(MODEL_FOLDERS)

    @routes.get("/models/{folder}")
    async def get_models(request):
        folder = request.match_info["folder"]
        if folder not in MODEL_FOLDERS:
            return web.Response(status=404)
        return web.json_response(fake.files_in(os.path.join("models", folder)))

    @routes.get("/embeddings")
    async def get_embeddings(request):
        return web.json_response([os.path.splitext(n)[0] for n in fake.files_in(os.path.join("models", "embeddings"))])

    @routes.post("/upload/image")
    async def upload_image(request):
        post = await request.post()
        image = post.get("image")
        if image is None or not getattr(image, "file", None):
            return web.Response(status=400)
        name = image.filename
        if not name:
            return web.Response(status=400)
        kind = post.get("type") or "input"
        root = fake.folder(kind)
        if root is None:
            return web.Response(status=400)
        sub = post.get("subfolder", "")
        folder = os.path.join(root, os.path.normpath(sub))
        path = os.path.abspath(os.path.join(folder, name))
        if os.path.commonpath((root, path)) != root:
            return web.Response(status=400)
        os.makedirs(folder, exist_ok=True)
        data = image.file.read()
        stem, ext = os.path.splitext(name)
        i = 1
        duplicate = False
        while os.path.exists(path) and post.get("overwrite") not in ("true", "1"):
            with open(path, "rb") as f:
                if hashlib.sha256(f.read()).digest() == hashlib.sha256(data).digest():
                    duplicate = True
                    break
            name = "%s (%d)%s" % (stem, i, ext)
            path = os.path.join(folder, name)
            i += 1
        if not duplicate:
            with open(path, "wb") as f:
                f.write(data)
        return web.json_response({"name": name, "subfolder": sub, "type": kind})

    @routes.get("/view")
    async def view(request):
        q = request.rel_url.query
        if "filename" not in q:
            return web.Response(status=404)
        name, root = fake.annotated_path(q["filename"])
        if not name:
            return web.Response(status=400)
        if name[0] == "/" or ".." in name:
            return web.Response(status=400)
        if root is None:
            root = fake.folder(q.get("type", "output"))
        if root is None:
            return web.Response(status=400)
        folder = root
        if "subfolder" in q:
            folder = os.path.join(root, q["subfolder"])
            if os.path.commonpath((os.path.abspath(folder), root)) != root:
                return web.Response(status=403)
        name = os.path.basename(name)
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            return web.Response(status=404)
        disposition = {"Content-Disposition": 'filename="%s"' % name}
        channel = q.get("channel", "rgba")
        if "preview" in q or channel in ("rgb", "a"):
            from PIL import Image
            buf = io.BytesIO()
            with Image.open(path) as img:
                if "preview" in q:
                    parts = q["preview"].split(";")
                    fmt = parts[0] if parts[0] in ("webp", "jpeg") and "a" not in q.get("channel", "") else "webp"
                    quality = int(parts[-1]) if parts[-1].isdigit() else 90
                    if fmt == "jpeg" or q.get("channel", "") == "rgb":
                        img = img.convert("RGB")
                    img.save(buf, format=fmt, quality=quality)
                    return web.Response(body=buf.getvalue(), content_type="image/" + fmt, headers=disposition)
                if channel == "rgb":
                    img.convert("RGB").save(buf, format="PNG")
                else:
                    alpha = img.getchannel("A") if img.mode == "RGBA" else Image.new("L", img.size, 255)
                    out = Image.new("RGBA", img.size)
                    out.putalpha(alpha)
                    out.save(buf, format="PNG")
            return web.Response(body=buf.getvalue(), content_type="image/png", headers=disposition)
        ctype = mimetypes.guess_type(name)[0] or "application/octet-stream"
        # Pages and scripts are never shown inline.
        if ctype in ("text/html", "text/html-sandboxed", "application/xhtml+xml", "text/javascript", "text/css"):
            ctype = "application/octet-stream"
        return web.FileResponse(path, headers=dict(disposition, **{"Content-Type": ctype}))

    @routes.post("/prompt")
    async def post_prompt(request):
        data = await request.json()
        if "number" in data:
            number = float(data["number"])
        else:
            number = fake.number
            if data.get("front"):
                number = -number
            fake.number += 1
        if "prompt" not in data:
            return web.json_response({"error": {"type": "no_prompt", "message": "No prompt provided",
                                                "details": "No prompt provided", "extra_info": {}},
                                      "node_errors": {}}, status=400)
        prompt = data["prompt"]
        prompt_id = str(data.get("prompt_id", uuid.uuid4()))
        ok, error, outputs, node_errors = fake.validate(prompt, data.get("partial_execution_targets"))
        extra = data.get("extra_data") or {}
        if "client_id" in data:
            extra["client_id"] = data["client_id"]
        if not ok:
            return web.json_response({"error": error, "node_errors": node_errors}, status=400)
        await fake.put((number, prompt_id, prompt, extra, outputs))
        return web.json_response({"prompt_id": prompt_id, "number": number, "node_errors": node_errors})

    @routes.get("/prompt")
    async def get_prompt(request):
        return web.json_response(fake.queue_info())

    @routes.get("/queue")
    async def get_queue(request):
        return web.json_response({"queue_running": list(fake.running.values()), "queue_pending": list(fake.queue)})

    @routes.post("/queue")
    async def post_queue(request):
        data = await request.json()
        if data.get("clear"):
            fake.queue = []
            await fake.queue_updated()
        for pid in data.get("delete") or []:
            for i, item in enumerate(fake.queue):
                if item[1] == pid:
                    fake.queue.pop(i)
                    heapq.heapify(fake.queue)
                    await fake.queue_updated()
                    break
        return web.Response(status=200)

    @routes.post("/interrupt")
    async def interrupt(request):
        try:
            data = await request.json()
        except ValueError:
            data = {}
        target = data.get("prompt_id") if isinstance(data, dict) else None
        # With a prompt id only that running job is interrupted.
        if not target or any(item[1] == target for item in fake.running.values()):
            fake.interrupt_flag = True
        return web.Response(status=200)

    @routes.post("/free")
    async def post_free(request):
        await request.json()
        return web.Response(status=200)

    @routes.get("/history")
    async def history(request):
        q = request.rel_url.query
        max_items = int(q["max_items"]) if "max_items" in q else None
        offset = int(q["offset"]) if "offset" in q else -1
        if offset < 0 and max_items is not None:
            offset = len(fake.history) - max_items
        out = {}
        for i, (pid, entry) in enumerate(fake.history.items()):
            if i >= offset:
                out[pid] = entry
                if max_items is not None and len(out) >= max_items:
                    break
        return web.json_response(out)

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

    app = web.Application(middlewares=[cors_mw if fake.cors_origin else origin_mw], client_max_size=fake.max_upload)
    # ComfyUI answers every route under /api as well.
    app.add_routes([web.route(r.method, "/api" + r.path, r.handler) for r in routes if isinstance(r, web.RouteDef)])
    app.add_routes(routes)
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
    # Test-only: the release whose behaviour to follow where releases differ.
    p.add_argument("--comfyui-version", default=VERSION)
    p.add_argument("--steps", type=int, default=4)
    p.add_argument("--step-delay", type=float, default=0.05)
    p.add_argument("--preview-method", default="none", choices=["none", "auto", "latent2rgb", "taesd"])
    p.add_argument("--max-upload-size", type=float, default=100)
    # Test-only: seconds to spend starting up before it listens, as a real one loading its nodes.
    p.add_argument("--start-delay", type=float, default=0)
    args, _ = p.parse_known_args(argv)
    time.sleep(args.start_delay)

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
        asyncio.run(serve(lambda: FakeComfy(os.path.abspath(base), object_info, args.enable_cors_header, args.steps,
                                            args.step_delay, args.preview_method != "none", args.max_upload_size,
                                            args.comfyui_version),
                          host, args.port))
    finally:
        if temp:
            shutil.rmtree(temp, ignore_errors=True)
    return 0


async def serve(make_fake, host, port):
    """Serves until SIGTERM or SIGINT, then closes everything and returns."""
    fake = make_fake()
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
