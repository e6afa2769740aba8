"""app.py's batch runner against the fake ComfyUI, which answers as ComfyUI does
(partial validation, cache, error messages)."""

import importlib.util
import os
import unittest

from . import support
from .support import OBJECT_INFO, AppCase, FakeComfyCase, wait_for

HAS_AIOHTTP = importlib.util.find_spec("aiohttp") is not None


@unittest.skipUnless(HAS_AIOHTTP and os.path.isfile(OBJECT_INFO), "needs aiohttp (Debian's python3) and the fixtures")
class BatchAgainstFakeTest(AppCase, FakeComfyCase, unittest.TestCase):
    def setUp(self):
        self.start_app()
        url = self.start_fake()
        self.port = int(url.rsplit(":", 1)[1])
        self.server.comfy_port = self.port
        self.inputs = os.path.join(self.tmp, "in")
        self.outputs = os.path.join(self.tmp, "out")
        os.makedirs(self.inputs)
        for name, colour in (("a.png", (1, 2, 3)), ("b.png", (4, 5, 6))):
            with open(os.path.join(self.inputs, name), "wb") as f:
                f.write(fake_png(colour))
        self.graph = {
            "76": {"class_type": "LoadImage", "inputs": {"image": ""}},
            "5": {"class_type": "ImageInvert", "inputs": {"image": ["76", 0]}},
            "9": {"class_type": "SaveImage", "inputs": {"images": ["5", 0], "filename_prefix": "batch"}},
        }

    def run_batch(self, graph):
        body = {
            "workflow": graph,
            "inputFolder": self.inputs,
            "outputFolder": self.outputs,
            "targetNodeId": "76",
            "prompts": {},
            "numericParams": {},
            "seed": 42,
            "port": self.port,
        }
        status, _, reply = self.call("/api/start_batch", body)
        self.assertEqual(status, 200, reply)
        self.assertTrue(wait_for(lambda: not self.call("/api/batch_status")[2]["active"], 60))
        return self.call("/api/batch_status")[2]

    def test_batch_saves_each_result_also_when_comfyui_answers_from_its_cache(self):
        final = self.run_batch(self.graph)
        self.assertEqual((final["current"], final["error"], final["interrupted"]), (2, None, False))
        # ComfyUI keeps what its last job used: b.png's job again comes from the cache.
        os.remove(os.path.join(self.inputs, "a.png"))
        final = self.run_batch(self.graph)
        self.assertEqual((final["current"], final["error"], final["interrupted"]), (1, None, False))
        self.assertEqual(sorted(os.listdir(self.outputs)), ["a.png", "b (1).png", "b.png"])
        self.assertEqual(
            sorted(os.listdir(os.path.join(self.fake_dir, "output"))), ["batch_00001_.png", "batch_00002_.png"]
        )
        with (
            open(os.path.join(self.outputs, "b.png"), "rb") as one,
            open(os.path.join(self.outputs, "b (1).png"), "rb") as two,
        ):
            self.assertEqual(one.read(), two.read())

    def test_an_output_that_fails_validation_stops_the_batch(self):
        # ComfyUI accepts this (200) and would run only output 9; node 21 is reported in node_errors.
        self.graph["20"] = {"class_type": "LoadImage", "inputs": {"image": "missing.png"}}
        self.graph["21"] = {"class_type": "SaveImage", "inputs": {"images": ["20", 0], "filename_prefix": "other"}}
        final = self.run_batch(self.graph)
        self.assertEqual(final["current"], 0)
        self.assertIn("image - Invalid image file: missing.png", final["error"])
        errors = final["validation_error"]["node_errors"]
        self.assertEqual((list(errors), errors["20"]["dependent_outputs"]), (["20"], ["21"]))
        # Nothing of the partial result is saved.
        self.assertFalse(os.path.exists(self.outputs) and os.listdir(self.outputs))

    def test_execution_error_names_the_node(self):
        self.graph["9"]["inputs"]["filename_prefix"] = "FAKE_EXECUTION_ERROR"
        final = self.run_batch(self.graph)
        self.assertEqual(
            (final["error"], final["validation_error"]), ("RuntimeError: fake execution error (ノード SaveImage)", None)
        )


def fake_png(colour):
    spec = importlib.util.spec_from_file_location("fake_comfyui", support.FAKE_COMFY)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.png_bytes(4, 4, colour)


if __name__ == "__main__":
    unittest.main()
