#!/usr/bin/env python3
"""The Python and Node subscribers of docs/subscribing.md, taken from the document's code blocks
and run as they stand against a live server: events arrive, and after the server restarts the
client connects again and events arrive again."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import services  # noqa: E402

DOC = os.path.join(services.SOURCE_DIR, "docs", "subscribing.md")
NODE_EXAMPLE = os.path.join(services.SOURCE_DIR, "examples", "node")
EVENTS_TIMEOUT = 20  # seconds for events to arrive, at first and after the restart
EVENT_LINE = re.compile(r"^did:example:\S+ ")


def code_block(section, language):
    """The first ```language block under the heading `## section` of the document."""
    with open(DOC) as f:
        text = f.read()
    body = text.split(f"\n## {section}\n", 1)[1].split("\n## ", 1)[0]
    match = re.search(rf"^```{language}\n(.*?)^```$", body, re.S | re.M)
    assert match, f"no {language} block under '{section}' in {DOC}"
    return match.group(1)


class Client:
    """One snippet running in the repository root (where its dictionary path leads), its
    output in files."""

    def __init__(self, directory, command):
        self.out = os.path.join(directory, "client.out")
        self.err = os.path.join(directory, "client.err")
        with open(self.out, "w") as out, open(self.err, "w") as err:
            self.process = subprocess.Popen(command, stdout=out, stderr=err, cwd=services.SOURCE_DIR)

    def read(self, path):
        with open(path) as f:
            return f.read()

    def events(self):
        return [line for line in self.read(self.out).splitlines() if EVENT_LINE.match(line)]

    def connections(self):
        return self.read(self.err).splitlines().count("connected")

    def wait_for_events(self, count, what):
        services.wait_for(lambda: services.running(self.process, "the client") and len(self.events()) >= count,
                          EVENTS_TIMEOUT, f"{what}; stderr: {self.read(self.err)[-2000:]}")


class SnippetTest:
    """Shared by the Python and the Node case; `command(path)` runs the saved snippet."""

    file_name = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarnwheel-snippet-")
        self.instance = services.Instance(self.dir, "relay", rate=100).start()
        self.client = None

    def tearDown(self):
        if self.client:
            services.stop(self.client.process, timeout=5)
        self.instance.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def save(self):
        path = os.path.join(self.dir, self.file_name)
        with open(path, "w") as f:
            f.write(self.code())
        return path

    def test_receives_events_and_reconnects_after_a_server_restart(self):
        self.client = Client(self.dir, self.command(self.save()))
        self.client.wait_for_events(5, "events before the restart")

        self.instance.stop_server()
        services.wait_for(lambda: "disconnected" in self.client.read(self.client.err), 10,
                          "the client to notice the restart")
        time.sleep(1)  # a refused attempt or two while the server is away
        before = len(self.client.events())
        self.instance.start_server()
        services.wait_for(self.instance.healthy, 20, "the restarted server")
        self.client.wait_for_events(before + 5, "events after the restart")
        self.assertTrue(services.running(self.client.process, "the client"))
        self.assertEqual(self.client.connections(), 2)


class PythonSnippetTest(SnippetTest, unittest.TestCase):
    file_name = "subscriber.py"

    def code(self):
        return code_block("Python", "python")

    def command(self, path):
        return ["/usr/bin/python3", path, f"ws://{self.instance.address}/subscribe"]

    def test_prints_only_posts(self):
        self.client = Client(self.dir, self.command(self.save()))
        self.client.wait_for_events(5, "events")
        for line in self.client.events():
            self.assertTrue(line.endswith(" net.example.feed.post"), line)


class NodeSnippetTest(SnippetTest, unittest.TestCase):
    # The document says to save it as an ES module.
    file_name = "subscriber.mjs"

    def code(self):
        return code_block("Node", "js")

    def command(self, path):
        # Node looks for packages beside the script: there, the example's pinned ones.
        os.symlink(os.path.join(NODE_EXAMPLE, "node_modules"), os.path.join(self.dir, "node_modules"))
        return ["node", path, f"ws://{self.instance.address}/subscribe"]


def install_node_dependencies():
    """npm ci of the Node example's pinned packages, unless they are installed already."""
    if not os.path.exists(os.path.join(NODE_EXAMPLE, "node_modules", "ws", "package.json")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=NODE_EXAMPLE, check=True, timeout=300)


if __name__ == "__main__":
    if not services.BUILT_WITH_DICTIONARY:
        services.skip_whole_test("the snippets ask for compression, which this build refuses")
    services.require("node", "nodejs")
    services.require("npm", "npm")
    install_node_dependencies()
    unittest.main(argv=[sys.argv[0], "-v"])
