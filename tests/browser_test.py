#!/usr/bin/env python3
"""The browser example (examples/browser) in headless Chromium against the real server: the
page subscribes with compression, decompresses with the shipped dictionary and shows the
events. Chromium is driven in real time through its DevTools port."""

import asyncio
import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import services  # noqa: E402

import websockets.client  # noqa: E402

EXAMPLE = os.path.join(services.SOURCE_DIR, "examples", "browser")
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync"]


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class DevTools:
    """One page target of a Chromium started with --remote-debugging-port."""

    def __init__(self, port):
        self.port = port
        self.next_id = 0

    async def __aenter__(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/json/list", timeout=5) as response:
            page = next(t for t in json.load(response) if t["type"] == "page")
        self.ws = await websockets.client.connect(page["webSocketDebuggerUrl"], max_size=None)
        return self

    async def __aexit__(self, *exc):
        await self.ws.close()

    async def call(self, method, **params):
        self.next_id += 1
        await self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(await asyncio.wait_for(self.ws.recv(), 20))
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise AssertionError(f"{method}: {message['error']}")
                return message["result"]

    async def evaluate(self, expression):
        result = await self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")


# What the page shows, read from its DOM.
SNAPSHOT = """document.getElementById("status") && JSON.stringify({
  status: document.getElementById("status").dataset.state,
  statusText: document.getElementById("status").textContent,
  total: Number(document.getElementById("total").textContent),
  rate: Number(document.getElementById("rate").textContent),
  ratio: document.getElementById("ratio").textContent,
  events: [...document.querySelectorAll("#events li")].map(li => li.textContent),
  collections: Object.fromEntries([...document.querySelectorAll("#collections tr")]
      .map(tr => [tr.dataset.collection, Number(tr.cells[1].textContent)])),
})"""


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tarnwheel-browser-")
        cls.instance = services.Instance(cls.dir, "relay", rate=100).start()
        # The page loads its script dependency from the example's node_modules and the
        # dictionary from dict/, so the repository root is served.
        handler = functools.partial(QuietHandler, directory=services.SOURCE_DIR)
        cls.web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=cls.web.serve_forever, daemon=True).start()
        cls.devtools_port = services.free_port()
        log = open(os.path.join(cls.dir, "chromium.log"), "w")
        cls.chromium = subprocess.Popen(
            ["chromium", *CHROMIUM_FLAGS, f"--user-data-dir={os.path.join(cls.dir, 'profile')}",
             f"--remote-debugging-port={cls.devtools_port}", "about:blank"],
            stdout=log, stderr=subprocess.STDOUT)
        log.close()
        try:
            services.wait_for(lambda: services.running(cls.chromium, "chromium") and services.http_get(
                f"http://127.0.0.1:{cls.devtools_port}/json/version")[0] == 200, 30, "Chromium's DevTools port")
        except AssertionError:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        services.stop(cls.chromium, timeout=5)
        cls.web.shutdown()
        cls.web.server_close()
        cls.instance.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def open_page(self, query, enough):
        """Opens the example with `query` and returns what it shows once `enough` holds for
        it (checked every 100 ms), or after 30 s."""
        url = f"http://127.0.0.1:{self.web.server_port}/examples/browser/index.html?{query}"

        async def run():
            async with DevTools(self.devtools_port) as page:
                await page.call("Page.navigate", url=url)
                deadline = time.monotonic() + 30
                while True:
                    snapshot = json.loads(await page.evaluate(SNAPSHOT) or "null")
                    if (snapshot and enough(snapshot)) or time.monotonic() > deadline:
                        await page.call("Page.navigate", url="about:blank")
                        return snapshot
                    await asyncio.sleep(0.1)

        return asyncio.run(run())

    def test_page_shows_decompressed_events_with_rate_and_collection_counts(self):
        compressed = 'tarnwheel_server_events_sent_total{compressed="true"}'
        sent_before = self.instance.metric(compressed)
        server = f"ws://127.0.0.1:{self.instance.ws_port}/subscribe"
        snapshot = self.open_page(f"server={server}", lambda s: s["total"] >= 150 and s["rate"] > 0)

        self.assertEqual(snapshot["status"], "live", snapshot["statusText"])
        self.assertGreaterEqual(snapshot["total"], 150)
        self.assertGreater(snapshot["rate"], 0)
        self.assertLess(float(snapshot["ratio"]), 0.9)
        self.assertEqual(len(snapshot["events"]), 50)
        for text in snapshot["events"]:
            event = json.loads(text)
            self.assertTrue(event["did"].startswith("did:example:"), text)
            self.assertIn(event["kind"], ("commit", "identity", "account"))
        self.assertLessEqual(sum(snapshot["collections"].values()), snapshot["total"])
        self.assertTrue(any(key.startswith("net.example.") for key in snapshot["collections"]), snapshot["collections"])
        # The page asked for compression: the server sent binary frames.
        self.assertGreaterEqual(self.instance.metric(compressed) - sent_before, 150)

    def test_filters_in_the_page_address_reach_the_server(self):
        server = f"ws://127.0.0.1:{self.instance.ws_port}/subscribe"
        snapshot = self.open_page(f"server={server}&collections=net.example.feed.like", lambda s: s["total"] >= 20)
        self.assertGreaterEqual(snapshot["total"], 20, snapshot["statusText"])
        self.assertEqual(list(snapshot["collections"]), ["net.example.feed.like"])
        for text in snapshot["events"]:
            self.assertEqual(json.loads(text)["commit"]["collection"], "net.example.feed.like")


def install_script_dependencies():
    """npm ci of the example's pinned dependencies, unless they are installed already."""
    installed = os.path.join(EXAMPLE, "node_modules", "@bokuweb", "zstd-wasm", "package.json")
    if os.path.exists(installed):
        with open(installed) as f, open(os.path.join(EXAMPLE, "package.json")) as wanted:
            if json.load(f)["version"] == json.load(wanted)["dependencies"]["@bokuweb/zstd-wasm"]:
                return
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=EXAMPLE, check=True, timeout=300)


if __name__ == "__main__":
    services.require("chromium", "chromium")
    services.require("npm", "npm")
    install_script_dependencies()
    unittest.main(argv=[sys.argv[0], "-v"])
