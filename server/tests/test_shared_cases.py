"""The rules app.py shares with the page (and the native side), held to the case
tables in tests/cases/ that the page's and the native tests read as well."""

import json
import os
import tempfile
import unittest

from .support import ROOT, app

import app_runs  # noqa: E402  (importable once support has set the path)

KINDS = {
    "boolean": lambda v: isinstance(v, bool),
    "string": lambda v: isinstance(v, str),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "string or null": lambda v: v is None or isinstance(v, str),
}


def cases(name):
    with open(os.path.join(ROOT, "tests", "cases", name), encoding="utf-8") as f:
        return json.load(f)


class SharedCasesTest(unittest.TestCase):
    def test_japanese_text(self):
        for c in cases("japanese-text.json")["cases"]:
            self.assertEqual(app.has_japanese(c["text"]), c["japanese"], c["name"])

    def test_graph_rules(self):
        t = cases("graph-rules.json")
        for c in t["graphOrder"]:
            self.assertEqual(app_runs.node_order(c["graph"]), c["order"], c["name"])
        for c in t["promptKeys"]:
            self.assertEqual(app_runs.prompt_key(c["inputs"]), c["key"], c["name"])
        for c in t["slotPriority"]:
            self.assertEqual(app_runs.slot_priority(c["node"]), c["priority"], c["name"])
        for c in t["workflows"]:
            self.assertEqual(app_runs.image_nodes(c["graph"]), c["slots"], c["name"])
            self.assertEqual([list(p) for p in app_runs.prompt_nodes(c["graph"])], c["prompts"], c["name"])

    def test_download_record_is_in_the_client_form(self):
        fields = cases("download-progress.json")["client"]
        download = app_runs.ModelDownload()
        with tempfile.TemporaryDirectory() as models:
            records = [download.record()]
            os.makedirs(os.path.join(models, "loras"))
            with open(os.path.join(models, "loras", "a.safetensors"), "wb") as f:
                f.write(b"x" * 10)
            self.assertEqual(download.start(models, "a.safetensors", "loras", "http://127.0.0.1:9/a")[0], True)
            records.append(download.record())
        for rec in records:
            self.assertEqual(list(rec), [f["name"] for f in fields])
            for f in fields:
                self.assertTrue(KINDS[f["kind"]](rec[f["name"]]), "%s: %r" % (f["name"], rec[f["name"]]))


if __name__ == "__main__":
    unittest.main()
