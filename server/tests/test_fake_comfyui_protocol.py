"""The fake ComfyUI against ComfyUI's own rules: one row per rule, each reply
compared field by field with what ComfyUI answers."""

import asyncio
import importlib.util
import json
import os
import struct
import time
import unittest

from .support import FAKE_COMFY, OBJECT_INFO, FakeComfyCase, call

HAS_AIOHTTP = importlib.util.find_spec("aiohttp") is not None

IMG = {
    "1": {"class_type": "EmptyImage", "inputs": {"width": 8, "height": 8, "batch_size": 1, "color": 255}},
    "2": {"class_type": "SaveImage", "inputs": {"images": ["1", 0], "filename_prefix": "probe"}},
}
SAMPLER = {
    "3": {
        "class_type": "KSampler",
        "inputs": {
            "seed": 1,
            "steps": 1,
            "cfg": 1.0,
            "sampler_name": "euler",
            "scheduler": "normal",
            "denoise": 1.0,
            "model": ["9", 0],
            "positive": ["6", 0],
            "negative": ["6", 0],
            "latent_image": ["8", 0],
        },
    },
    "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "x", "clip": ["9", 1]}},
    "8": {"class_type": "EmptyLatentImage", "inputs": {"width": 64, "height": 64, "batch_size": 1}},
    "9": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "m.safetensors"}},
    "4": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "vae": ["9", 2]}},
    "2": {"class_type": "SaveImage", "inputs": {"images": ["4", 0], "filename_prefix": "p"}},
}
SAVE_TOOLTIP = {"tooltip": "The images to save."}
WIDTH_CONFIG = ["INT", {"default": 512, "min": 1, "max": 16384, "step": 1}]


def graph(**changes):
    """IMG with nodes replaced or added: graph(n1={...}) sets node "1"."""
    g = json.loads(json.dumps(IMG))
    for key, node in changes.items():
        g[key[1:]] = node
    return g


def with_inputs(node_id, **inputs):
    g = graph()
    g[node_id]["inputs"].update(inputs)
    return g


def failed(node_id, class_type, errors, outputs=("2",), details=""):
    return (
        400,
        {
            "error": {
                "type": "prompt_outputs_failed_validation",
                "message": "Prompt outputs failed validation",
                "details": details,
                "extra_info": {},
            },
            "node_errors": {node_id: {"errors": errors, "dependent_outputs": list(outputs), "class_type": class_type}},
        },
    )


def without_traceback(body):
    """The reply with every traceback checked to be a list of strings and left out."""
    if isinstance(body, dict):
        out = {}
        for k, v in body.items():
            if k == "traceback":
                assert isinstance(v, list) and v and all(isinstance(line, str) for line in v), v
                continue
            out[k] = without_traceback(v)
        return out
    if isinstance(body, list):
        return [without_traceback(v) for v in body]
    return body


@unittest.skipUnless(HAS_AIOHTTP and os.path.isfile(OBJECT_INFO), "needs aiohttp (Debian's python3) and the fixtures")
class ValidationTest(FakeComfyCase, unittest.TestCase):
    def test_each_rule_answers_as_comfyui(self):
        url = self.start_fake(inputs=["v.mp4"])
        link_error = {"exception_type": "KeyError"}
        rows = [
            (
                "required_input_missing",
                graph(n1={"class_type": "EmptyImage", "inputs": {"width": 8, "height": 8, "batch_size": 1}}),
                failed(
                    "1",
                    "EmptyImage",
                    [
                        {
                            "type": "required_input_missing",
                            "message": "Required input is missing",
                            "details": "color",
                            "extra_info": {"input_name": "color"},
                        }
                    ],
                ),
            ),
            (
                "bad_linked_input: a link of three",
                with_inputs("2", images=["1", 0, 1]),
                failed(
                    "2",
                    "SaveImage",
                    [
                        {
                            "type": "bad_linked_input",
                            "message": "Bad linked input, must be a length-2 list of [node_id, slot_index]",
                            "details": "images",
                            "extra_info": {
                                "input_name": "images",
                                "input_config": ["IMAGE", SAVE_TOOLTIP],
                                "received_value": ["1", 0, 1],
                            },
                        }
                    ],
                    details="Bad linked input, must be a length-2 list of [node_id, slot_index]: images",
                ),
            ),
            (
                "link to a missing node from the output",
                with_inputs("2", images=["99", 0]),
                failed(
                    "2",
                    "SaveImage",
                    [
                        {
                            "type": "exception_during_validation",
                            "message": "Exception when validating node",
                            "details": "'99'",
                            "extra_info": link_error,
                        }
                    ],
                    details="Exception when validating node: '99'",
                ),
            ),
            (
                "link to a missing node upstream",
                graph(n1={"class_type": "ImageInvert", "inputs": {"image": ["99", 0]}}),
                failed(
                    "1",
                    "ImageInvert",
                    [
                        {
                            "type": "exception_during_inner_validation",
                            "message": "Exception when validating inner node",
                            "details": "'99'",
                            "extra_info": {
                                "input_name": "images",
                                "input_config": ["IMAGE", SAVE_TOOLTIP],
                                "exception_message": "'99'",
                                "exception_type": "KeyError",
                                "linked_node": ["1", 0],
                            },
                        }
                    ],
                ),
            ),
            (
                "slot out of range",
                with_inputs("2", images=["1", 3]),
                failed(
                    "2",
                    "SaveImage",
                    [
                        {
                            "type": "exception_during_validation",
                            "message": "Exception when validating node",
                            "details": "tuple index out of range",
                            "extra_info": {"exception_type": "IndexError"},
                        }
                    ],
                    details="Exception when validating node: tuple index out of range",
                ),
            ),
            (
                "return_type_mismatch",
                graph(n1={"class_type": "EmptyLatentImage", "inputs": {"width": 64, "height": 64, "batch_size": 1}}),
                failed(
                    "2",
                    "SaveImage",
                    [
                        {
                            "type": "return_type_mismatch",
                            "message": "Return type mismatch between linked nodes",
                            "details": "images, received_type(LATENT) mismatch input_type(IMAGE)",
                            "extra_info": {
                                "input_name": "images",
                                "input_config": ["IMAGE", SAVE_TOOLTIP],
                                "received_type": "LATENT",
                                "linked_node": ["1", 0],
                            },
                        }
                    ],
                    details="Return type mismatch between linked nodes: images, received_type(LATENT) "
                    "mismatch input_type(IMAGE)",
                ),
            ),
            (
                "invalid_input_type INT",
                with_inputs("1", width="abc"),
                failed(
                    "1",
                    "EmptyImage",
                    [
                        {
                            "type": "invalid_input_type",
                            "message": "Failed to convert an input value to a INT value",
                            "details": "width, abc, invalid literal for int() with base 10: 'abc'",
                            "extra_info": {
                                "input_name": "width",
                                "input_config": WIDTH_CONFIG,
                                "received_value": "abc",
                                "exception_message": "invalid literal for int() with base 10: 'abc'",
                            },
                        }
                    ],
                ),
            ),
            (
                "invalid_input_type FLOAT",
                graph(
                    n3={
                        "class_type": "ImageScaleBy",
                        "inputs": {"image": ["1", 0], "upscale_method": "area", "scale_by": "x"},
                    },
                    n2={"class_type": "SaveImage", "inputs": {"images": ["3", 0], "filename_prefix": "p"}},
                ),
                failed(
                    "3",
                    "ImageScaleBy",
                    [
                        {
                            "type": "invalid_input_type",
                            "message": "Failed to convert an input value to a FLOAT value",
                            "details": "scale_by, x, could not convert string to float: 'x'",
                            "extra_info": {
                                "input_name": "scale_by",
                                "input_config": ["FLOAT", {"default": 1.0, "min": 0.01, "max": 8.0, "step": 0.01}],
                                "received_value": "x",
                                "exception_message": "could not convert string to float: 'x'",
                            },
                        }
                    ],
                ),
            ),
            (
                "value_smaller_than_min",
                with_inputs("1", width=0),
                failed(
                    "1",
                    "EmptyImage",
                    [
                        {
                            "type": "value_smaller_than_min",
                            "message": "Value 0 smaller than min of 1",
                            "details": "width",
                            "extra_info": {"input_name": "width", "input_config": WIDTH_CONFIG, "received_value": 0},
                        }
                    ],
                ),
            ),
            (
                "value_bigger_than_max after conversion",
                with_inputs("1", width="99999"),
                failed(
                    "1",
                    "EmptyImage",
                    [
                        {
                            "type": "value_bigger_than_max",
                            "message": "Value 99999 bigger than max of 16384",
                            "details": "width",
                            "extra_info": {
                                "input_name": "width",
                                "input_config": WIDTH_CONFIG,
                                "received_value": 99999,
                            },
                        }
                    ],
                ),
            ),
            (
                "value_not_in_list, short list",
                graph(
                    n3={
                        "class_type": "ImageScaleBy",
                        "inputs": {"image": ["1", 0], "upscale_method": "nope", "scale_by": 1.0},
                    },
                    n2={"class_type": "SaveImage", "inputs": {"images": ["3", 0], "filename_prefix": "p"}},
                ),
                failed(
                    "3",
                    "ImageScaleBy",
                    [
                        {
                            "type": "value_not_in_list",
                            "message": "Value not in list",
                            "details": "upscale_method: 'nope' not in ['nearest-exact', 'bilinear', "
                            "'area', 'bicubic', 'lanczos']",
                            "extra_info": {
                                "input_name": "upscale_method",
                                "input_config": [["nearest-exact", "bilinear", "area", "bicubic", "lanczos"], {}],
                                "received_value": "nope",
                            },
                        }
                    ],
                ),
            ),
            ("value_not_in_list, more than 20 choices", None, None),
            (
                "choices of the COMBO form are not checked",
                {
                    "5": {
                        "class_type": "SaveVideo",
                        "inputs": {"video": ["6", 0], "filename_prefix": "p", "format": "bogus", "codec": "bogus"},
                    },
                    "6": {"class_type": "LoadVideo", "inputs": {"file": "v.mp4"}},
                },
                (200, None),
            ),
            (
                "missing LoadImage file",
                graph(
                    n5={"class_type": "LoadImage", "inputs": {"image": "nope.png"}},
                    n2={"class_type": "SaveImage", "inputs": {"images": ["5", 0], "filename_prefix": "p"}},
                ),
                failed(
                    "5",
                    "LoadImage",
                    [
                        {
                            "type": "custom_validation_failed",
                            "message": "Custom validation failed for node",
                            "details": "image - Invalid image file: nope.png",
                            "extra_info": {"input_name": "image"},
                        }
                    ],
                ),
            ),
            (
                "missing LoadAudio file",
                {
                    "5": {"class_type": "LoadAudio", "inputs": {"audio": "nope.wav"}},
                    "2": {"class_type": "SaveAudio", "inputs": {"audio": ["5", 0], "filename_prefix": "p"}},
                },
                failed(
                    "5",
                    "LoadAudio",
                    [
                        {
                            "type": "custom_validation_failed",
                            "message": "Custom validation failed for node",
                            "details": "audio - Invalid audio file: nope.wav",
                            "extra_info": {"input_name": "audio"},
                        }
                    ],
                ),
            ),
            (
                "missing LoadVideo file",
                {
                    "5": {"class_type": "LoadVideo", "inputs": {"file": "nope.mp4"}},
                    "2": {
                        "class_type": "SaveVideo",
                        "inputs": {"video": ["5", 0], "filename_prefix": "p", "format": "auto", "codec": "auto"},
                    },
                },
                failed(
                    "5",
                    "LoadVideo",
                    [
                        {
                            "type": "custom_validation_failed",
                            "message": "Custom validation failed for node",
                            "details": "file - Invalid video file: nope.mp4",
                            "extra_info": {"input_name": "file"},
                        }
                    ],
                ),
            ),
            (
                "no outputs",
                {"1": IMG["1"]},
                (
                    400,
                    {
                        "error": {
                            "type": "prompt_no_outputs",
                            "message": "Prompt has no outputs",
                            "details": "",
                            "extra_info": {},
                        },
                        "node_errors": {},
                    },
                ),
            ),
            (
                "unknown class",
                {"1": {"class_type": "Nope", "inputs": {}}},
                (
                    400,
                    {
                        "error": {
                            "type": "invalid_prompt",
                            "message": "Cannot execute because node Nope does not exist.",
                            "details": "Node ID '#1'",
                            "extra_info": {},
                        },
                        "node_errors": {},
                    },
                ),
            ),
            (
                "no class_type",
                {"1": {"inputs": {}}},
                (
                    400,
                    {
                        "error": {
                            "type": "invalid_prompt",
                            "message": "Cannot execute because a node is missing the class_type property.",
                            "details": "Node ID '#1'",
                            "extra_info": {},
                        },
                        "node_errors": {},
                    },
                ),
            ),
            ("a value wrapped in __value__", with_inputs("1", width={"__value__": 16}), (200, None)),
        ]
        with open(OBJECT_INFO, encoding="utf-8") as f:
            samplers = json.load(f)["KSampler"]["input"]["required"]["sampler_name"][0]
        self.assertGreater(len(samplers), 20)
        long_list = {
            "3": {
                "class_type": "KSampler",
                "inputs": {
                    "seed": 1,
                    "steps": 1,
                    "cfg": 1.0,
                    "sampler_name": "nope",
                    "scheduler": "normal",
                    "denoise": 1.0,
                    "model": ["9", 0],
                    "positive": ["9", 0],
                    "negative": ["9", 0],
                    "latent_image": ["8", 0],
                },
            },
            "8": {"class_type": "EmptyLatentImage", "inputs": {"width": 64, "height": 64, "batch_size": 1}},
            "9": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "none.safetensors"}},
            "4": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "vae": ["9", 2]}},
            "2": {"class_type": "SaveImage", "inputs": {"images": ["4", 0], "filename_prefix": "p"}},
        }
        for name, prompt, want in rows:
            with self.subTest(rule=name):
                if prompt is None:
                    status, _, body = call(url, "/prompt", {"prompt": long_list})
                    self.assertEqual(status, 400)
                    err = [
                        e for e in body["node_errors"]["3"]["errors"] if e["extra_info"]["input_name"] == "sampler_name"
                    ]
                    self.assertEqual(
                        err,
                        [
                            {
                                "type": "value_not_in_list",
                                "message": "Value not in list",
                                "details": "sampler_name: 'nope' not in (list of length %d)" % len(samplers),
                                "extra_info": {
                                    "input_name": "sampler_name",
                                    "input_config": None,
                                    "received_value": "nope",
                                },
                            }
                        ],
                    )
                    # The missing checkpoint's empty list is short: its config comes along.
                    self.assertEqual(
                        body["node_errors"]["9"]["errors"][0]["extra_info"]["input_config"],
                        [[], {"tooltip": "The name of the checkpoint (model) to load."}],
                    )
                    continue
                status, _, body = call(url, "/prompt", {"prompt": prompt})
                if want[1] is None:
                    self.assertEqual((status, body["node_errors"]), (want[0], {}), body)
                    self.assertEqual(sorted(body), ["node_errors", "number", "prompt_id"])
                else:
                    self.assertEqual((status, without_traceback(body)), want)

    def test_no_prompt(self):
        url = self.start_fake()
        self.assertEqual(
            call(url, "/prompt", {"client_id": "x"})[1:][1],
            {
                "error": {
                    "type": "no_prompt",
                    "message": "No prompt provided",
                    "details": "No prompt provided",
                    "extra_info": {},
                },
                "node_errors": {},
            },
        )
        self.assertEqual(call(url, "/prompt", {"client_id": "x"})[0], 400)

    def test_partial_validation_runs_only_the_valid_outputs(self):
        url = self.start_fake()
        prompt = graph(
            n5={"class_type": "LoadImage", "inputs": {"image": "nothere.png"}},
            n6={"class_type": "SaveImage", "inputs": {"images": ["5", 0], "filename_prefix": "x"}},
            n7={"class_type": "PreviewImage", "inputs": {"images": ["5", 0]}},
            n8={"class_type": "ImageInvert", "inputs": {"image": ["5", 0]}},
            n9={"class_type": "SaveImage", "inputs": {"images": ["8", 0], "filename_prefix": "y"}},
            # Linked to no output: neither checked nor run.
            n10={"class_type": "EmptyImage", "inputs": {"width": 8, "height": 8, "batch_size": 1, "color": "bad"}},
        )
        status, _, body = call(url, "/prompt", {"prompt": prompt, "prompt_id": "my-id-1", "number": 42})
        self.assertEqual(status, 200)
        body["node_errors"]["5"]["dependent_outputs"].sort()
        self.assertEqual(
            body,
            {
                "prompt_id": "my-id-1",
                "number": 42.0,
                "node_errors": {
                    "5": {
                        "errors": [
                            {
                                "type": "custom_validation_failed",
                                "message": "Custom validation failed for node",
                                "details": "image - Invalid image file: nothere.png",
                                "extra_info": {"input_name": "image"},
                            }
                        ],
                        "dependent_outputs": ["6", "7", "9"],
                        "class_type": "LoadImage",
                    }
                },
            },
        )
        entry = wait_history(url, "my-id-1")
        self.assertEqual((entry["prompt"][0], entry["prompt"][4], list(entry["outputs"])), (42.0, ["2"], ["2"]))
        self.assertEqual(os.listdir(os.path.join(self.fake_dir, "output")), ["probe_00001_.png"])

        # No valid output: the output nodes' own errors, one "message: details" line each.
        bad = {
            "5": prompt["5"],
            "6": prompt["6"],
            "11": {"class_type": "SaveImage", "inputs": {"filename_prefix": "z"}},
            "12": {"class_type": "SaveImage", "inputs": {"images": ["1", 0, 0], "filename_prefix": "z"}},
            "1": IMG["1"],
        }
        status, _, body = call(url, "/prompt", {"prompt": bad})
        self.assertEqual(status, 400)
        self.assertEqual(
            sorted(body["error"]["details"].split("\n")),
            [
                "Bad linked input, must be a length-2 list of [node_id, slot_index]: images",
                "Required input is missing: images",
            ],
        )
        self.assertEqual(sorted(body["node_errors"]), ["11", "12", "5"])
        self.assertIn("6", body["node_errors"]["5"]["dependent_outputs"])

    def test_client_number_front_and_prompt_id(self):
        url = self.start_fake()
        rows = [
            ({"front": True}, lambda n: n <= 0),
            ({"number": 7}, lambda n: n == 7.0 and isinstance(n, float)),
            ({"prompt_id": "chosen"}, lambda n: isinstance(n, int)),
        ]
        for extra, number_ok in rows:
            with self.subTest(extra=extra):
                status, _, body = call(
                    url, "/prompt", dict({"prompt": with_inputs("1", color=len(json.dumps(extra)))}, **extra)
                )
                self.assertEqual(status, 200)
                self.assertTrue(number_ok(body["number"]), body)
                if "prompt_id" in extra:
                    self.assertEqual(body["prompt_id"], "chosen")
                    self.assertEqual(wait_history(url, "chosen")["prompt"][1], "chosen")


def wait_history(url, prompt_id):
    for _ in range(400):
        hist = call(url, "/history/" + prompt_id)[2]
        if prompt_id in hist:
            return hist[prompt_id]
        time.sleep(0.05)
    raise AssertionError("job %s did not end" % prompt_id)


class Listener:
    """WebSocket clients of one fake; records every frame each one gets."""

    def __init__(self, session, url):
        self.session, self.url = session, url
        self.sockets = {}

    async def connect(self, sid, flags=None):
        ws = await self.session.ws_connect(self.url + "/ws?clientId=" + sid)
        first = await ws.receive_json(timeout=30)
        if flags is not None:
            await ws.send_json({"type": "feature_flags", "data": flags})
        self.sockets[sid] = ws
        return first

    async def until(self, sid, done):
        """Frames of sid up to and including the one done() accepts."""
        import aiohttp

        got = []
        while True:
            msg = await self.sockets[sid].receive(timeout=60)
            if msg.type == aiohttp.WSMsgType.BINARY:
                got.append(("binary", msg.data))
                continue
            if msg.type != aiohttp.WSMsgType.TEXT:
                raise AssertionError("socket %s closed: %s" % (sid, got))
            got.append(json.loads(msg.data))
            if done(got[-1]):
                return got


def job_end(msg):
    return msg.get("type") == "executing" and msg["data"]["node"] is None


def queue_empty(msg):
    return msg.get("type") == "status" and msg["data"]["status"]["exec_info"]["queue_remaining"] == 0


def plain(msgs, prompt_id):
    """Messages with the prompt id and timestamps made comparable (timestamps checked to be ints)."""
    out = []
    for m in msgs:
        if isinstance(m, tuple):
            out.append(m)
            continue
        text = json.dumps(m).replace(prompt_id, "<pid>")
        m = json.loads(text)
        data = m.get("data") or {}
        if "timestamp" in data:
            assert isinstance(data["timestamp"], int)
            data["timestamp"] = "<ts>"
        out.append(m)
    return out


def ps(*nodes):
    """A progress_state message: nodes as (id, state, value, max)."""
    return {
        "type": "progress_state",
        "data": {
            "prompt_id": "<pid>",
            "nodes": {
                n: {
                    "value": v,
                    "max": mx,
                    "state": st,
                    "node_id": n,
                    "prompt_id": "<pid>",
                    "display_node_id": n,
                    "parent_node_id": None,
                    "real_node_id": n,
                }
                for n, st, v, mx in nodes
            },
        },
    }


def msg(kind, **data):
    return {"type": kind, "data": data}


def status(n):
    return msg("status", status={"exec_info": {"queue_remaining": n}})


def image(name, kind="output"):
    return {"images": [{"filename": name, "subfolder": "", "type": kind}]}


@unittest.skipUnless(HAS_AIOHTTP and os.path.isfile(OBJECT_INFO), "needs aiohttp (Debian's python3) and the fixtures")
class MessagesTest(FakeComfyCase, unittest.TestCase):
    def scenario(self, url, body_fn, client="c1", flags=None):
        """Posts body_fn()'s prompt with sockets c1 and c2 open; answers their frames and the prompt id."""
        import aiohttp

        async def go():
            async with aiohttp.ClientSession() as s:
                listen = Listener(s, url)
                await listen.connect("c1", flags)
                await listen.connect("c2")
                body = body_fn()
                if client:
                    body["client_id"] = client
                async with s.post(url + "/prompt", json=body) as r:
                    self.assertEqual(r.status, 200, await r.text())
                    pid = (await r.json())["prompt_id"]
                frames = {}
                for sid in ("c1", "c2"):
                    frames[sid] = await listen.until(sid, job_end if sid == client else queue_empty)
                for ws in listen.sockets.values():
                    await ws.close()
                return frames, pid

        return asyncio.run(go())

    def test_sequence_cache_and_who_gets_what(self):
        url = self.start_fake()
        frames, pid = self.scenario(url, lambda: {"prompt": graph()})
        run1 = [
            status(1),
            status(1),
            msg("execution_start", prompt_id="<pid>", timestamp="<ts>"),
            msg("execution_cached", nodes=[], prompt_id="<pid>", timestamp="<ts>"),
            ps(("1", "running", 0.0, 1.0)),
            msg("executing", node="1", display_node="1", prompt_id="<pid>"),
            ps(("1", "finished", 1.0, 1.0)),
            ps(("1", "finished", 1.0, 1.0), ("2", "running", 0.0, 1.0)),
            msg("executing", node="2", display_node="2", prompt_id="<pid>"),
            msg("executed", node="2", display_node="2", output=image("probe_00001_.png"), prompt_id="<pid>"),
            ps(("1", "finished", 1.0, 1.0), ("2", "finished", 1.0, 1.0)),
            msg("execution_success", prompt_id="<pid>", timestamp="<ts>"),
            status(0),
            msg("executing", node=None, prompt_id="<pid>"),
        ]
        rows = [
            ("client's socket", plain(frames["c1"], pid), run1),
            ("another socket", plain(frames["c2"], pid), [status(1), status(1), status(0)]),
        ]

        # The same prompt again: all from the cache, no new file.
        frames, pid2 = self.scenario(url, lambda: {"prompt": graph()})
        rows.append(
            (
                "cached run",
                plain(frames["c1"], pid2),
                [
                    status(1),
                    status(1),
                    msg("execution_start", prompt_id="<pid>", timestamp="<ts>"),
                    msg("execution_cached", nodes=["1", "2"], prompt_id="<pid>", timestamp="<ts>"),
                    msg("executed", node="2", display_node="2", output=image("probe_00001_.png"), prompt_id="<pid>"),
                    ps(("2", "finished", 1, 1)),
                    msg("execution_success", prompt_id="<pid>", timestamp="<ts>"),
                    status(0),
                    msg("executing", node=None, prompt_id="<pid>"),
                ],
            )
        )

        # Without client_id: nobody gets the job's own messages; progress and status reach everyone.
        frames, pid3 = self.scenario(url, lambda: {"prompt": with_inputs("1", color=100)}, client=None)
        everyone = [
            status(1),
            status(1),
            ps(("1", "running", 0.0, 1.0)),
            ps(("1", "finished", 1.0, 1.0)),
            ps(("1", "finished", 1.0, 1.0), ("2", "running", 0.0, 1.0)),
            ps(("1", "finished", 1.0, 1.0), ("2", "finished", 1.0, 1.0)),
            status(0),
        ]
        rows += [
            ("no client_id, socket c1", plain(frames["c1"], pid3), everyone),
            ("no client_id, socket c2", plain(frames["c2"], pid3), everyone),
        ]

        # A new output on a cached upstream node: only the new one runs.
        frames, pid4 = self.scenario(
            url,
            lambda: {
                "prompt": graph(
                    n3={"class_type": "SaveImage", "inputs": {"images": ["1", 0], "filename_prefix": "other"}},
                    n1=dict(IMG["1"], inputs=dict(IMG["1"]["inputs"], color=100)),
                )
            },
        )
        shared = plain(frames["c1"], pid4)
        rows.append(
            (
                "shared upstream",
                [
                    m["data"].get("nodes") if m["type"] == "execution_cached" else m["data"]["node"]
                    for m in shared
                    if m["type"] in ("execution_cached", "executing")
                ],
                [["1", "2"], "3", None],
            )
        )
        for name, got, want in rows:
            with self.subTest(case=name):
                self.assertEqual(got, want)
        self.assertEqual(
            sorted(os.listdir(os.path.join(self.fake_dir, "output"))),
            ["other_00001_.png", "probe_00001_.png", "probe_00002_.png"],
        )
        entry = wait_history(url, pid2)
        self.assertEqual(
            (entry["outputs"], entry["status"]["status_str"], entry["meta"]["2"]),
            (
                {"2": image("probe_00001_.png")},
                "success",
                {"node_id": "2", "display_node": "2", "parent_node": None, "real_node_id": "2"},
            ),
        )
        self.assertEqual(
            [m[0] for m in entry["status"]["messages"]], ["execution_start", "execution_cached", "execution_success"]
        )

    def test_execution_error_at_the_node_that_raises(self):
        url = self.start_fake()
        prompt = graph(
            n3={"class_type": "ImageInvert", "inputs": {"image": ["1", 0]}},
            n2={"class_type": "SaveImage", "inputs": {"images": ["3", 0], "filename_prefix": "FAKE_EXECUTION_ERROR"}},
        )
        frames, pid = self.scenario(url, lambda: {"prompt": prompt})
        got = plain(frames["c1"], pid)
        error = [m for m in got if m["type"] == "execution_error"]
        self.assertEqual(len(error), 1)
        data = error[0]["data"]
        self.assertTrue(all(isinstance(line, str) for line in data.pop("traceback")))
        data["executed"].sort()
        data["current_outputs"].sort()
        self.assertEqual(
            data,
            {
                "prompt_id": "<pid>",
                "node_id": "2",
                "node_type": "SaveImage",
                "executed": ["1", "3"],
                "exception_message": "fake execution error\n",
                "exception_type": "RuntimeError",
                "current_inputs": {"filename_prefix": ["FAKE_EXECUTION_ERROR"]},
                "current_outputs": ["1", "2", "3"],
                "timestamp": "<ts>",
            },
        )
        self.assertEqual([m["type"] for m in got[-3:]], ["execution_error", "status", "executing"])
        self.assertNotIn("execution_success", [m["type"] for m in got])
        entry = wait_history(url, pid)
        self.assertEqual(
            (entry["status"]["status_str"], entry["status"]["completed"], entry["outputs"]), ("error", False, {})
        )

    def test_interrupt_and_reconnect(self):
        import aiohttp

        url = self.start_fake("--steps", "1000", "--step-delay", "0.05", models=["checkpoints/m.safetensors"])
        prompt = json.loads(json.dumps(SAMPLER))

        async def go():
            async with aiohttp.ClientSession() as s:
                listen = Listener(s, url)
                await listen.connect("c1")
                async with s.post(url + "/prompt", json={"prompt": prompt, "client_id": "c1"}) as r:
                    pid = (await r.json())["prompt_id"]
                await listen.until("c1", lambda m: m["type"] == "progress")
                queue = await (await s.get(url + "/queue")).json()
                # The sampler runs: a reconnect is told so, without a prompt id.
                old = listen.sockets["c1"]
                first = await listen.connect("c1")
                again = await listen.until("c1", lambda m: m["type"] == "executing")
                # The old socket closing drops the id that the new one holds now.
                await old.close()
                await asyncio.sleep(0)
                async with s.post(url + "/interrupt", json={"prompt_id": "not-this-one"}) as r:
                    self.assertEqual(r.status, 200)
                await listen.connect("c2")
                async with s.post(url + "/interrupt", json={"prompt_id": pid}) as r:
                    self.assertEqual(r.status, 200)
                seen_by_c2 = await listen.until("c2", queue_empty)
                # What still reached the new c1 socket came before the old one closed:
                # nothing of the job's end.
                late = []
                while True:
                    try:
                        late.append(await listen.sockets["c1"].receive_json(timeout=1))
                    except asyncio.TimeoutError:
                        break
                return pid, queue, first, again[-1], seen_by_c2, late

        pid, queue, first, again, seen_by_c2, late = asyncio.run(go())
        self.assertEqual({m["type"] for m in late} - {"progress", "progress_state"}, set())
        running = queue["queue_running"]
        self.assertEqual(
            (len(running), len(running[0]), running[0][1], running[0][3], running[0][4], queue["queue_pending"]),
            (1, 5, pid, {"client_id": "c1"}, ["2"], []),
        )
        self.assertEqual(
            first, {"type": "status", "data": {"status": {"exec_info": {"queue_remaining": 1}}, "sid": "c1"}}
        )
        self.assertEqual(again, {"type": "executing", "data": {"node": "3"}})
        # The job's messages go to c1, which the server no longer knows: c2 sees only the queue.
        self.assertEqual(seen_by_c2, [status(0)])
        entry = wait_history(url, pid)
        interrupted = [m for m in entry["status"]["messages"] if m[0] == "execution_interrupted"][0][1]
        self.assertIsInstance(interrupted.pop("timestamp"), int)
        interrupted["executed"].sort()
        self.assertEqual(
            interrupted, {"prompt_id": pid, "node_id": "3", "node_type": "KSampler", "executed": ["6", "8", "9"]}
        )
        self.assertEqual(entry["status"]["status_str"], "error")

    def test_interrupted_job_without_client_tells_every_socket(self):
        import aiohttp

        url = self.start_fake("--steps", "1000", "--step-delay", "0.05", models=["checkpoints/m.safetensors"])
        prompt = json.loads(json.dumps(SAMPLER))
        prompt["2"] = {"class_type": "PreviewImage", "inputs": {"images": ["4", 0]}}

        async def go():
            async with aiohttp.ClientSession() as s:
                listen = Listener(s, url)
                await listen.connect("c1")
                async with s.post(url + "/prompt", json={"prompt": prompt}) as r:
                    self.assertEqual(r.status, 200)
                await listen.until("c1", lambda m: m["type"] == "progress")
                async with s.post(url + "/interrupt") as r:
                    self.assertEqual(r.status, 200)
                return await listen.until("c1", queue_empty)

        rest = asyncio.run(go())
        self.assertEqual(
            [m["type"] for m in rest if m["type"] not in ("progress", "progress_state")],
            ["execution_interrupted", "status"],
        )

    def test_previews_follow_the_switch(self):
        prompt = json.loads(json.dumps(SAMPLER))
        models = ["checkpoints/m.safetensors"]
        rows = [
            ("default: none", [], None, set()),
            ("on, old client", ["--preview-method", "auto"], None, {"1"}),
            (
                "on, client with preview metadata",
                ["--preview-method", "auto"],
                {"supports_preview_metadata": True},
                {"4"},
            ),
        ]
        for name, args, flags, kinds in rows:
            with self.subTest(case=name):
                url = self.start_fake("--steps", "2", "--step-delay", "0", *args, models=models)
                frames, pid = self.scenario(url, lambda: {"prompt": json.loads(json.dumps(prompt))}, flags=flags)
                binary = [f[1] for f in frames["c1"] if isinstance(f, tuple)]
                self.assertEqual({str(struct.unpack(">I", b[:4])[0]) for b in binary}, kinds)
                self.assertEqual(len(binary), 2 if kinds else 0)
                for b in binary:
                    if kinds == {"1"}:
                        self.assertEqual((b[4:8], b[8:10]), (struct.pack(">I", 1), b"\xff\xd8"))
                    else:
                        size = struct.unpack(">I", b[4:8])[0]
                        meta = json.loads(b[8 : 8 + size])
                        self.assertEqual(
                            meta,
                            {
                                "node_id": "3",
                                "prompt_id": pid,
                                "display_node_id": "3",
                                "parent_node_id": None,
                                "real_node_id": "3",
                                "image_type": "image/jpeg",
                            },
                        )
                        self.assertEqual(b[8 + size : 10 + size], b"\xff\xd8")
                types = [f["type"] for f in frames["c1"] if isinstance(f, dict)]
                self.assertEqual("feature_flags" in types, flags is not None)
                if flags is not None:
                    reply = [f for f in frames["c1"] if isinstance(f, dict) and f["type"] == "feature_flags"][0]
                    self.assertEqual(reply["data"], {"supports_preview_metadata": True, "max_upload_size": 104857600})
                self.assertEqual([f for f in frames["c2"] if isinstance(f, tuple)], [])


@unittest.skipUnless(HAS_AIOHTTP and os.path.isfile(OBJECT_INFO), "needs aiohttp (Debian's python3) and the fixtures")
class RoutesTest(FakeComfyCase, unittest.TestCase):
    def test_routes(self):
        url = self.start_fake(
            "--max-upload-size",
            "1",
            inputs=["a.png", "b.wav", "c.mp4", "notes.txt", "sub/d.png"],
            models=["checkpoints/m.safetensors"],
        )
        with open(os.path.join(self.fake_dir, "output", "page.html"), "w") as f:
            f.write("<b>x</b>")
        with open(os.path.join(self.fake_dir, "output", "x.png"), "wb") as f:
            f.write(fake_module().png_bytes(4, 4, (1, 2, 3)))
        info = call(url, "/object_info")[2]
        stats = call(url, "/system_stats")[2]["system"]
        rows = [
            ("view with [input]", call(url, "/view?filename=a.png%20[input]")[:1], (200,)),
            ("view with [temp]", call(url, "/view?filename=a.png%20[temp]")[0], 404),
            ("view filename= empty", call(url, "/view?filename=")[0], 400),
            ("view without filename", call(url, "/view")[0], 404),
            ("view html", call(url, "/view?filename=page.html")[1]["Content-Type"], "application/octet-stream"),
            ("view preview jpeg", call(url, "/view?filename=x.png&preview=jpeg;50")[1]["Content-Type"], "image/jpeg"),
            ("view channel rgb", call(url, "/view?filename=x.png&channel=rgb")[1]["Content-Type"], "image/png"),
            ("LoadImage choices", info["LoadImage"]["input"]["required"]["image"][0], ["a.png"]),
            ("LoadAudio choices", info["LoadAudio"]["input"]["required"]["audio"][1]["options"], ["b.wav", "c.mp4"]),
            ("LoadVideo choices", info["LoadVideo"]["input"]["required"]["file"][1]["options"], ["c.mp4"]),
            (
                "checkpoint choices",
                info["CheckpointLoaderSimple"]["input"]["required"]["ckpt_name"][0],
                ["m.safetensors"],
            ),
            (
                "subfolder image validates",
                call(
                    url,
                    "/prompt",
                    {
                        "prompt": {
                            "5": {"class_type": "LoadImage", "inputs": {"image": "sub/d.png"}},
                            "2": {"class_type": "PreviewImage", "inputs": {"images": ["5", 0]}},
                        }
                    },
                )[0],
                200,
            ),
            (
                "system_stats",
                (
                    stats["comfyui_version"],
                    "required_frontend_version" in stats,
                    "installed_templates_version" in stats,
                    "required_templates_version" in stats,
                ),
                ("0.3.64", True, True, True),
            ),
            ("features", call(url, "/features")[2], {"supports_preview_metadata": True, "max_upload_size": 1048576}),
            ("free", call(url, "/free", {"unload_models": True})[0], 200),
            ("models", "checkpoints" in call(url, "/models")[2], True),
            ("models/checkpoints", call(url, "/models/checkpoints")[2], ["m.safetensors"]),
            ("models/unknown", call(url, "/models/nope")[0], 404),
            ("api prefix", call(url, "/api/features")[0], 200),
            ("upload over the limit", upload(url, b"x" * (1024 * 1024 + 1))[0], 413),
            ("upload within the limit", upload(url, b"x")[2], {"name": "up.png", "subfolder": "", "type": "input"}),
        ]
        for name, got, want in rows:
            with self.subTest(route=name):
                self.assertEqual(got, want)

    def test_history_offset_and_max_items(self):
        url = self.start_fake()
        ids = []
        for color in range(4):
            status, _, body = call(url, "/prompt", {"prompt": with_inputs("1", color=color)})
            self.assertEqual(status, 200)
            ids.append(body["prompt_id"])
        for pid in ids:
            wait_history(url, pid)
        rows = [
            ("", ids),
            ("?max_items=0", []),
            ("?max_items=1", ids[-1:]),
            ("?offset=1&max_items=2", ids[1:3]),
            ("?offset=2", ids[2:]),
        ]
        for query, want in rows:
            with self.subTest(query=query):
                self.assertEqual(list(call(url, "/history" + query)[2]), want)

    def test_origin_check_without_the_cors_flag(self):
        url = self.start_fake()
        host = url[len("http://") :]
        rows = [
            ("http://evil.example", 403),
            ("app://localhost", 403),
            ("app://127.0.0.1", 200),
            ("http://" + host, 200),
            (None, 200),
        ]
        for origin, want in rows:
            with self.subTest(origin=origin):
                self.assertEqual(call(url, "/system_stats", headers={"Origin": origin} if origin else {})[0], want)


def fake_module():
    spec = importlib.util.spec_from_file_location("fake_comfyui", FAKE_COMFY)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def upload(url, data):
    boundary = "b0undary"
    body = (
        (
            '--%s\r\nContent-Disposition: form-data; name="image"; filename="up.png"\r\n'
            "Content-Type: image/png\r\n\r\n" % boundary
        ).encode()
        + data
        + ("\r\n--%s--\r\n" % boundary).encode()
    )
    return call(url, "/upload/image", body, headers={"Content-Type": "multipart/form-data; boundary=" + boundary})


if __name__ == "__main__":
    unittest.main()
