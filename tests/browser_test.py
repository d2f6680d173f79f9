#!/usr/bin/env python3
"""The browser example (examples/browser) in headless Chromium against the real server: the
page subscribes with compression, decompresses with the shipped dictionary and shows the
events. Chromium is driven in real time through its DevTools port."""

import asyncio
import base64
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


# What the page shows, read from its DOM once it is parsed (navigation returns before that).
SNAPSHOT = """document.readyState !== "loading" && document.getElementById("status") && JSON.stringify({
  status: document.getElementById("status").dataset.state,
  statusText: document.getElementById("status").textContent,
  total: Number(document.getElementById("total").textContent.replaceAll(",", "")),
  rate: Number(document.getElementById("rate").textContent),
  ratio: document.getElementById("ratio").textContent,
  wireBytes: Number(document.getElementById("ratio").dataset.wireBytes ?? 0),
  jsonBytes: Number(document.getElementById("ratio").dataset.jsonBytes ?? 0),
  paused: document.getElementById("pause").getAttribute("aria-pressed") === "true",
  events: [...document.querySelectorAll("#event-rows tr")].map(tr => ({
    kind: tr.dataset.kind,
    ...Object.fromEntries([...tr.cells].map(td => [td.classList[0], td.textContent])),
  })),
  collections: Object.fromEntries([...document.querySelectorAll("#collections tr")]
      .map(tr => [tr.dataset.collection, {count: Number(tr.cells[1].textContent.replaceAll(",", "")),
                                          rate: Number(tr.cells[2].textContent)}])),
})"""
SCREENSHOT_SIZE = (1400, 900)


class Page:
    """The example opened in Chromium; `until` polls what it shows."""

    def __init__(self, devtools):
        self.devtools = devtools

    async def snapshot(self):
        return json.loads(await self.devtools.evaluate(SNAPSHOT) or "null")

    async def until(self, enough, what, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            snapshot = await self.snapshot()
            if snapshot and enough(snapshot):
                return snapshot
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out after {timeout} s waiting for the page to show {what}: {snapshot}")
            await asyncio.sleep(0.1)

    async def run(self, script):
        return await self.devtools.evaluate(script)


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

    def with_page(self, query, steps, instance=None):
        """Opens the example with `query` (its server: `instance`, by default the shared one)
        and runs the coroutine function steps(page)."""
        instance = instance or self.instance
        url = (f"http://127.0.0.1:{self.web.server_port}/examples/browser/index.html"
               f"?server=ws://{instance.address}/subscribe&{query}")

        async def run():
            async with DevTools(self.devtools_port) as devtools:
                await devtools.call("Emulation.setDeviceMetricsOverride", width=SCREENSHOT_SIZE[0],
                                    height=SCREENSHOT_SIZE[1], deviceScaleFactor=1, mobile=False)
                await devtools.call("Page.navigate", url=url)
                try:
                    return await steps(Page(devtools))
                finally:
                    await devtools.call("Page.navigate", url="about:blank")

        return asyncio.run(run())

    def check_row(self, row):
        self.assertTrue(row["did"].startswith("did:example:"), row)
        self.assertIn(row["kind"], ("commit", "identity", "account"))
        if row["kind"] == "commit":
            self.assertTrue(row["collection"].startswith("net.example."), row)
            self.assertIn(row["operation"], ("create", "update", "delete"))
            if row["collection"] == "net.example.feed.post" and row["operation"] == "create":
                self.assertTrue(row["text"], row)
        else:
            self.assertEqual((row["collection"], row["operation"]), ("", ""), row)

    def test_page_shows_decompressed_events_with_rates_and_collection_counts(self):
        compressed = 'tarnwheel_server_events_sent_total{compressed="true"}'
        sent_before = self.instance.metric(compressed)

        async def steps(page):
            snapshot = await page.until(lambda s: s["total"] >= 300 and s["rate"] > 0
                                        and "net.example.feed.post" in s["collections"], "300 events")
            screenshot = await page.devtools.call("Page.captureScreenshot", format="png")
            with open(os.path.join(os.getcwd(), "browser_test.png"), "wb") as f:
                f.write(base64.b64decode(screenshot["data"]))
            return snapshot

        snapshot = self.with_page("", steps)
        self.assertEqual(snapshot["status"], "live", snapshot["statusText"])
        self.assertGreater(snapshot["rate"], 0)
        self.assertLess(float(snapshot["ratio"]), 0.9)
        self.assertEqual(len(snapshot["events"]), 50)
        for row in snapshot["events"]:
            self.check_row(row)
        counts = {key: c["count"] for key, c in snapshot["collections"].items()}
        self.assertLessEqual(sum(counts.values()), snapshot["total"])
        self.assertGreater(sum(counts.values()), snapshot["total"] - 200)  # a second's worth behind at most
        # The simulator sends 100 events/s, about a fifth of them posts.
        self.assertGreater(snapshot["collections"]["net.example.feed.post"]["rate"], 5)
        self.assertLess(sum(c["rate"] for c in snapshot["collections"].values()), 200)
        # The page asked for compression: the server sent binary frames.
        self.assertGreaterEqual(self.instance.metric(compressed) - sent_before, 300)

    def test_pause_holds_the_list_and_the_filter_selects_one_collection(self):
        post = "net.example.feed.post"

        async def steps(page):
            await page.until(lambda s: s["total"] >= 100 and post in s["collections"], "100 events")
            await page.run('document.getElementById("pause").click()')
            held = await page.until(lambda s: s["paused"], "the list paused")
            await asyncio.sleep(1.5)
            still = await page.snapshot()
            await page.run('document.getElementById("pause").click()')
            resumed = await page.until(lambda s: not s["paused"] and s["events"] != still["events"], "the list moving again")
            await page.run(f'const f = document.getElementById("filter"); f.value = "{post}";'
                           'f.dispatchEvent(new Event("change"))')
            filtered = await page.until(lambda s: s["events"] and all(e["collection"] == post for e in s["events"]),
                                        "only posts")
            return held, still, resumed, filtered

        held, still, resumed, filtered = self.with_page("", steps)
        self.assertGreater(still["total"], held["total"])
        self.assertEqual(still["events"], held["events"])
        self.assertTrue(resumed["events"])
        for row in filtered["events"]:
            self.check_row(row)
        # A filter in the page narrows the list only; the counts go on for every collection.
        self.assertGreater(len(filtered["collections"]), 1)

    def test_filters_in_the_page_address_reach_the_server(self):
        async def steps(page):
            await page.until(lambda s: s["total"] >= 20 and s["rate"] > 0, "20 likes")
            # The figures of the next few seconds, when the rates cover more than one second.
            snapshots = []
            for _ in range(3):
                await asyncio.sleep(1.1)
                snapshots.append(await page.snapshot())
            return snapshots

        snapshots = self.with_page("collections=net.example.feed.like", steps)
        for snapshot in snapshots:
            self.assertEqual(list(snapshot["collections"]), ["net.example.feed.like"])
            for row in snapshot["events"]:
                self.assertEqual(row["collection"], "net.example.feed.like")
            # With one collection shown, the total rate and the collection's are one figure.
            self.assertEqual(snapshot["rate"], snapshot["collections"]["net.example.feed.like"]["rate"], snapshot)

    def test_compression_ratio_is_of_bytes(self):
        """Wire bytes over the events' JSON in UTF-8 bytes, against the server's byte count
        and an uncompressed subscriber of the same stream, after the stream has stopped."""
        instance = services.Instance(self.dir, "ratio", rate=200).start()
        texts = []

        async def steps(page):
            async with websockets.client.connect(f"ws://{instance.address}/subscribe", max_size=None,
                                                 compression=None) as plain:
                async def collect():
                    async for message in plain:
                        texts.append(message)
                collector = asyncio.create_task(collect())
                await page.until(lambda s: s["total"] >= 300, "300 events")
                instance.stop_translator()
                # The stream has stopped once the page's figures stop moving.
                last = None
                while True:
                    await asyncio.sleep(1.2)
                    snapshot = await page.snapshot()
                    if last and snapshot["total"] == last["total"]:
                        break
                    last = snapshot
                collector.cancel()
                return snapshot

        try:
            snapshot = self.with_page("", steps, instance)
            self.assertEqual(snapshot["wireBytes"], instance.metric('tarnwheel_server_bytes_sent_total{compressed="true"}'))
            seen = texts[-snapshot["total"]:]
            self.assertEqual(snapshot["jsonBytes"], sum(len(t.encode()) for t in seen))
            self.assertEqual(snapshot["ratio"], f"{snapshot['wireBytes'] / snapshot['jsonBytes']:.3f}")
        finally:
            instance.stop()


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
