#!/usr/bin/env python3
"""Tests of the test portal's protocol settings under requests served at once.

The portal serves each connection on its own thread, so two requests that
arrive together may both find "protocol.json" changed. Whichever thread
reads it, every request must be answered from whole settings.
"""

import json
import os
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import protocol  # noqa: E402

# Generous: only a reader that waits for another one would come near it.
BOUND_S = 60

RESOURCE_REQUEST = (b"<QDAgentResourceRequest><Resource>Notepad</Resource>"
                    b"</QDAgentResourceRequest>")
CONNECTION = b"[ApplicationServers]\r\nNotepad=\r\n"


class HeldLoader:
    """Stands in for json.load: the first reader is held inside the read of
    the settings until released; every later reader goes straight through."""

    def __init__(self):
        self.real = json.load
        self.lock = threading.Lock()
        self.calls = 0
        self.inside = threading.Event()
        self.release = threading.Event()

    def __call__(self, f, *args, **kwargs):
        with self.lock:
            self.calls += 1
            first = self.calls == 1
        if first:
            self.inside.set()
            self.release.wait()
        return self.real(f, *args, **kwargs)


class SettingsReadAtOnceTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        root = self.folder.name
        with open(os.path.join(root, "connection.vex"), "wb") as f:
            f.write(CONNECTION)
        with open(os.path.join(root, "protocol.json"), "w", encoding="utf-8") as f:
            json.dump({"resource": "connection.vex"}, f)
        self.protocol = protocol.Protocol(root)
        self.loader = HeldLoader()
        protocol.json.load = self.loader

    def tearDown(self):
        protocol.json.load = self.loader.real
        self.loader.release.set()
        self.folder.cleanup()

    def answer_on_thread(self, answers, key):
        def run():
            answers[key] = self.protocol.answer(RESOURCE_REQUEST)
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread

    def test_a_request_beside_a_reload_is_answered_from_whole_settings(self):
        answers = {}
        first = self.answer_on_thread(answers, "first")
        self.assertTrue(self.loader.inside.wait(BOUND_S), "the first request read no settings")
        # The first request is inside its read of the new settings; the
        # second arrives now.
        second = self.answer_on_thread(answers, "second")
        second.join(BOUND_S)
        self.assertFalse(second.is_alive(), "the second request waited for the first one's read")
        self.loader.release.set()
        first.join(BOUND_S)
        self.assertFalse(first.is_alive())
        for key in ("first", "second"):
            rule = answers.get(key)
            self.assertIsNotNone(rule, "%s request left unanswered by the protocol" % key)
            self.assertEqual(rule["status"], 200, key)
            self.assertEqual(rule["body_bytes"], CONNECTION, key)

    def test_changed_settings_are_read_again(self):
        self.loader.release.set()
        self.assertEqual(self.protocol.answer(RESOURCE_REQUEST)["body_bytes"], CONNECTION)
        path = os.path.join(self.folder.name, "protocol.json")
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump({"resource": "connection.vex", "error": "appremoved"}, f)
        os.replace(path + ".tmp", path)
        self.assertIn(b"<ErrorId>appremoved</ErrorId>",
                      self.protocol.answer(RESOURCE_REQUEST)["body_bytes"])


if __name__ == "__main__":
    unittest.main()
