#!/usr/bin/env python3
"""The subscriber service seen by an independent WebSocket client: the real server binary,
fed by the translator simulator, on loopback."""

import asyncio
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import websockets.client
import websockets.exceptions

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import services  # noqa: E402

SERVER_BIN = os.environ["TARNWHEEL_SERVER_BIN"]
SIM_BIN = os.environ["TRANSLATOR_SIM_BIN"]
SOURCE_DIR = os.environ["TARNWHEEL_SOURCE_DIR"]
DICTIONARY = os.path.join(SOURCE_DIR, "dict", "tarnwheel.dict")
DICTIONARY_ID = 1612007021
BUILT_WITH_DICTIONARY = os.environ.get("TARNWHEEL_WITH_DICTIONARY") == "1"


def check_event(test, event):
    test.assertIsInstance(event["did"], str)
    test.assertIsInstance(event["time_us"], int)
    test.assertIn(event["kind"], ("commit", "identity", "account"))
    test.assertIn(event["kind"], event)


class WsClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tarnwheel-ws-client-")
        socket_path = os.path.join(cls.dir, "translator.sock")
        cls.ws_port, metrics_port = services.free_port(), services.free_port()
        config = os.path.join(cls.dir, "config.toml")
        with open(config, "w") as f:
            f.write(
                f'[server]\nipc_socket_path = "{socket_path}"\nws_bind = "127.0.0.1:{cls.ws_port}"\n'
                f'max_subscribers = 8\n[server.metrics]\nbind = "127.0.0.1:{metrics_port}"\n'
            )
        cls.sim = subprocess.Popen([SIM_BIN, "serve", "--socket", socket_path, "--rate", "500"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.server = subprocess.Popen([SERVER_BIN, "--config", config],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.base = f"http://127.0.0.1:{cls.ws_port}"
        deadline = time.monotonic() + 20
        while True:
            try:
                if services.http_get(cls.base + "/health")[0] == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                cls.tearDownClass()
                raise RuntimeError("server did not report a connected translator")
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        for process, stop in ((cls.server, signal.SIGINT), (cls.sim, signal.SIGTERM)):
            process.send_signal(stop)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def subscribe(self, query="", **options):
        return websockets.client.connect(f"ws://127.0.0.1:{self.ws_port}/subscribe{query}", open_timeout=5,
                                         max_size=None, compression=None, **options)

    def receive(self, query, count, timeout=20):
        """The first `count` messages of a new session."""

        async def session():
            async with self.subscribe(query) as ws:
                return [await asyncio.wait_for(ws.recv(), timeout) for _ in range(count)]

        return asyncio.run(session())

    def test_plain_session_receives_json_text_events(self):
        for message in self.receive("", 50):
            self.assertIsInstance(message, str)
            check_event(self, json.loads(message))

    def test_collection_filter_admits_only_that_collection(self):
        commits = [event for event in map(json.loads, self.receive("", 200)) if "commit" in event]
        self.assertTrue(commits, "no commit with a payload in 200 events")
        collection = commits[0]["commit"]["collection"]
        for message in self.receive(f"?wantedCollections={collection}", 10):
            event = json.loads(message)
            self.assertEqual(event["kind"], "commit")
            self.assertEqual(event["commit"]["collection"], collection)

    def test_client_that_pings_every_second_stays_and_closes_at_once(self):
        async def session():
            async with self.subscribe("", ping_interval=1, ping_timeout=1) as ws:
                received = 0
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline:
                    check_event(self, json.loads(await asyncio.wait_for(ws.recv(), 5)))
                    received += 1
                started = time.monotonic()
                await asyncio.wait_for(await ws.ping(b"explicit"), 1)
                latency = time.monotonic() - started
                started = time.monotonic()
                await ws.close()
                return received, latency, time.monotonic() - started, ws.close_code

        received, latency, closing, code = asyncio.run(session())
        self.assertGreater(received, 100)
        self.assertLess(latency, 1)
        self.assertLess(closing, 1, "the server answers a Close at once")
        self.assertEqual(code, 1000)

    def test_node_client_gets_its_pong_and_closes_cleanly(self):
        node_dir = os.path.join(SOURCE_DIR, "tests", "node")
        if not os.path.exists(os.path.join(node_dir, "node_modules", "ws", "package.json")):
            subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=node_dir, check=True, timeout=300,
                           stdout=subprocess.DEVNULL)
        run = subprocess.run(["node", os.path.join(node_dir, "close_cleanly.mjs"),
                              f"ws://127.0.0.1:{self.ws_port}/subscribe", "5"],
                             capture_output=True, text=True, timeout=30)
        seen = json.loads(run.stdout)
        self.assertEqual(run.returncode, 0, seen)
        self.assertGreaterEqual(seen["messages"], 5)
        self.assertEqual(seen["pong"], "node ping")
        self.assertEqual(seen["code"], 1000)
        self.assertLess(seen["closeMs"], 1000)

    def test_refusals_are_plain_text(self):
        status, body = services.http_get(self.base + "/subscribe?cursor=abc")
        self.assertEqual((status, body), (400, "Connection header did not include 'upgrade'"))
        with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
            self.receive("?cursor=abc", 1)
        self.assertEqual(refused.exception.status_code, 400)

    @unittest.skipIf(BUILT_WITH_DICTIONARY, "this build carries the dictionary")
    def test_compression_is_refused_without_the_dictionary(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.ws_port, timeout=5)
        connection.request("GET", "/subscribe?compress=true", headers={
            "Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
            "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="})
        response = connection.getresponse()
        status, body = response.status, response.read().decode()
        connection.close()
        self.assertEqual((status, body),
                         (503, "compress=true is unavailable: zstd dictionary not vendored in this build"))

    @unittest.skipUnless(BUILT_WITH_DICTIONARY and shutil.which("zstd"), "needs a build with the dictionary and the zstd CLI")
    def test_compressed_session_frames_decompress_with_the_dictionary(self):
        for frame in self.receive("?compress=true", 20):
            self.assertIsInstance(frame, bytes)
            self.assertEqual(frame[:4], b"\x28\xb5\x2f\xfd")
            self.assertEqual(frame[4] & 0x04, 0, "no content checksum")
            self.assertEqual(frame[4] & 0x03, 3, "a four-byte dictionary ID")
            offset = 5 if frame[4] & 0x20 else 6  # a window descriptor unless single segment
            self.assertEqual(int.from_bytes(frame[offset:offset + 4], "little"), DICTIONARY_ID)
            text = subprocess.run(["zstd", "-q", "-d", "-c", "-D", DICTIONARY], input=frame,
                                  capture_output=True, check=True).stdout
            check_event(self, json.loads(text))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
