#!/usr/bin/env python3
"""scripts/run.sh, the demo script, with the built binaries: it refuses to start on a busy
port, it leaves alone a translator socket that someone is listening on, and it starts the
server only once its simulator listens."""

import os
import select
import shutil
import signal
import socket
import sys
import subprocess
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import services  # noqa: E402

SOURCE_DIR = os.environ["TARNWHEEL_SOURCE_DIR"]
RUN_SH = os.path.join(SOURCE_DIR, "scripts", "run.sh")
WAIT = 30  # seconds any one step may take on a busy machine


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarnwheel-run-sh-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.socket_path = os.path.join(self.dir, "translator.sock")

    def write_config(self, ws_port, metrics_port):
        config = os.path.join(self.dir, "config.toml")
        with open(config, "w") as f:
            f.write(f'[server]\nipc_socket_path = "{self.socket_path}"\nws_bind = "127.0.0.1:{ws_port}"\n'
                    f'[server.metrics]\nbind = "127.0.0.1:{metrics_port}"\n')
        return config

    def start(self, config, env=None):
        # The binaries come from the environment (TARNWHEEL_SERVER_BIN, TRANSLATOR_SIM_BIN).
        script = subprocess.Popen([RUN_SH, config], stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0,
                                  env=env)
        self.addCleanup(lambda: script.poll() is None and script.kill())
        return script

    def finish(self, script):
        """Waits for run.sh to end; returns its standard output and error as text."""
        out, err = script.communicate(timeout=WAIT)
        return out.decode(), err.decode()

    def read_until(self, script, marker):
        """Standard output up to the end of the first line that starts with `marker`."""
        seen = b""
        deadline = time.monotonic() + WAIT
        while True:
            text = seen.decode(errors="replace")
            start = text.find("\n" + marker)
            if start >= 0 and text.find("\n", start + 1) >= 0:
                return text
            remaining = deadline - time.monotonic()
            self.assertGreater(remaining, 0, f"no line starting with {marker!r} in:\n{text}")
            if select.select([script.stdout], [], [], remaining)[0]:
                chunk = os.read(script.stdout.fileno(), 65536)
                self.assertTrue(chunk, f"run.sh ended before {marker!r}:\n{text}")
                seen += chunk

    def test_busy_port_stops_before_anything_starts(self):
        with socket.socket() as occupant:
            occupant.bind(("127.0.0.1", 0))
            occupant.listen()
            busy = occupant.getsockname()[1]
            metrics_port = services.free_port()
            script = self.start(self.write_config(busy, metrics_port))
            out, err = self.finish(script)

        self.assertNotEqual(script.returncode, 0, out + err)
        self.assertIn(f"cannot listen on 127.0.0.1:{busy}: Address already in use", err)
        self.assertIn("tarnwheel-server not started", err)
        self.assertNotIn("is running", out)
        self.assertFalse(os.path.exists(self.socket_path), "the simulator was started")
        with socket.socket() as probe:
            self.assertNotEqual(probe.connect_ex(("127.0.0.1", metrics_port)), 0, "the server was started")

    def test_listening_translator_is_used_not_replaced(self):
        translator = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(translator.close)
        translator.bind(self.socket_path)
        translator.listen(8)
        inode = os.stat(self.socket_path).st_ino
        ws_port = services.free_port()
        script = self.start(self.write_config(ws_port, services.free_port()))

        # The script reports itself ready with the addresses and the translator it uses.
        banner = self.read_until(script, "  translator ")
        self.assertIn(f"ws://127.0.0.1:{ws_port}/subscribe", banner)
        self.assertIn(f"{self.socket_path} (a translator already listens there; no simulator started)", banner)
        # The server's connection reaches this socket: /health turns 200.
        health = f"http://127.0.0.1:{ws_port}/health"
        services.wait_for(lambda: services.http_get(health, timeout=2)[0] == 200, WAIT,
                          "the server to connect to the translator")
        self.assertEqual(os.stat(self.socket_path).st_ino, inode)

        script.send_signal(signal.SIGTERM)  # what Ctrl-C does, also when SIGINT is ignored here
        out, err = self.finish(script)
        self.assertEqual(script.returncode, 0, banner + out + err)
        self.assertIn("SIGINT received, shutting down", out)
        self.assertEqual(os.stat(self.socket_path).st_ino, inode)

    def simulator_that(self, shell_line):
        """An environment whose simulator runs `shell_line` (the real simulator is $SIM)
        instead of starting at once."""
        wrapper = os.path.join(self.dir, "simulator.sh")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\n{shell_line}\n")
        os.chmod(wrapper, 0o755)
        return {**os.environ, "SIM": os.environ["TRANSLATOR_SIM_BIN"], "TRANSLATOR_SIM_BIN": wrapper}

    def test_server_starts_once_the_simulator_listens(self):
        # A simulator that takes a second to listen: a server started beside it would find
        # no translator and warn.
        env = self.simulator_that('sleep 1; exec "$SIM" "$@"')
        ws_port = services.free_port()
        script = self.start(self.write_config(ws_port, services.free_port()), env)

        banner = self.read_until(script, "  translator ")
        self.assertIn(f"{self.socket_path} (simulator, 20 events/s)", banner)
        health = f"http://127.0.0.1:{ws_port}/health"
        services.wait_for(lambda: services.http_get(health, timeout=2)[0] == 200, WAIT,
                          "the server to connect to the simulator")
        script.send_signal(signal.SIGTERM)
        out, err = self.finish(script)
        self.assertEqual(script.returncode, 0, banner + out + err)
        log = banner + out
        self.assertIn("connected to translator", log)
        self.assertNotIn("translator unreachable", log + err)
        self.assertFalse(os.path.exists(self.socket_path), "the simulator was left running")

    def test_simulator_that_fails_stops_the_script_before_the_server(self):
        env = self.simulator_that('echo "simulator: cannot listen" >&2; exit 1')
        metrics_port = services.free_port()
        script = self.start(self.write_config(services.free_port(), metrics_port), env)
        out, err = self.finish(script)

        self.assertEqual(script.returncode, 1, out + err)
        self.assertIn("simulator: cannot listen", err)
        self.assertIn("run.sh: the translator simulator stopped", err)
        self.assertNotIn("tarnwheel-server starting", out)
        with socket.socket() as probe:
            self.assertNotEqual(probe.connect_ex(("127.0.0.1", metrics_port)), 0, "the server was started")


if __name__ == "__main__":
    unittest.main()
