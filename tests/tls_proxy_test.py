#!/usr/bin/env python3
"""wss:// through the HAProxy TLS example (examples/tls/haproxy.cfg) in front of the real
server, with a self-signed certificate made for the test."""

import asyncio
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import services  # noqa: E402

import websockets.client  # noqa: E402

CONFIG = os.path.join(services.SOURCE_DIR, "examples", "tls", "haproxy.cfg")


class TlsProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tarnwheel-tls-")
        cls.cert = os.path.join(cls.dir, "cert.pem")
        key = os.path.join(cls.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                        "-keyout", key, "-out", cls.cert], check=True, capture_output=True)
        bundle = os.path.join(cls.dir, "bundle.pem")
        with open(bundle, "w") as out:
            for part in (cls.cert, key):
                with open(part) as f:
                    out.write(f.read())
        cls.instance = services.Instance(cls.dir, "relay").start()
        cls.port = services.free_port()
        cls.proxy = services.start_haproxy(CONFIG, cls.dir, {
            "TLS_BIND": f"127.0.0.1:{cls.port}", "TLS_CERT": bundle, "RELAY": cls.instance.address})
        cls.context = ssl.create_default_context(cafile=cls.cert)
        try:
            services.wait_for(lambda: services.running(cls.proxy, "haproxy") and cls.https("/health") == (200, "ok"), 20, "/health through the proxy")
        except AssertionError:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        services.stop(cls.proxy)
        cls.instance.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def https(cls, path):
        return services.http_get(f"https://localhost:{cls.port}{path}", context=cls.context)

    def receive(self, query, count, context):
        async def session():
            async with websockets.client.connect(f"wss://localhost:{self.port}/subscribe{query}", ssl=context,
                                                 open_timeout=5, close_timeout=0.1, compression=None) as ws:
                return [await asyncio.wait_for(ws.recv(), 20) for _ in range(count)]

        return asyncio.run(session())

    def test_subscriber_receives_events_over_wss(self):
        messages = self.receive("?wantedCollections=net.example.feed.like", 10, self.context)
        for message in messages:
            event = json.loads(message)
            self.assertEqual(event["commit"]["collection"], "net.example.feed.like")

    def test_untrusted_certificate_is_refused(self):
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.receive("", 1, ssl.create_default_context())

    def test_refusals_and_metrics_pass_through(self):
        self.assertEqual(self.https("/subscribe"), (400, "Connection header did not include 'upgrade'"))
        status, body = self.https("/metrics")
        self.assertEqual(status, 200)
        self.assertIn("tarnwheel_server_translator_connected 1", body)

    @unittest.skipUnless(services.TAIL_BIN, "tarnwheel-tail is not built")
    def test_tarnwheel_tail_subscribes_over_wss(self):
        run = subprocess.run([services.TAIL_BIN, f"wss://localhost:{self.port}/subscribe", "--count", "5"],
                             env={**os.environ, "SSL_CERT_FILE": self.cert}, capture_output=True, text=True,
                             timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.splitlines()
        self.assertEqual(len(lines), 5)
        for line in lines:
            self.assertIn(json.loads(line)["kind"], ("commit", "identity", "account"))
        if services.BUILT_WITH_DICTIONARY:
            self.assertGreaterEqual(self.instance.metric('tarnwheel_server_events_sent_total{compressed="true"}'), 5)

    @unittest.skipUnless(services.TAIL_BIN, "tarnwheel-tail is not built")
    def test_tarnwheel_tail_checks_the_certificate_name(self):
        # The certificate names localhost only.
        run = subprocess.run([services.TAIL_BIN, f"wss://127.0.0.1:{self.port}/subscribe", "--count", "1"],
                             env={**os.environ, "SSL_CERT_FILE": self.cert}, capture_output=True, text=True,
                             timeout=30)
        self.assertEqual(run.returncode, 1)
        self.assertRegex(run.stderr, f"TLS handshake with wss://127.0.0.1:{self.port}/subscribe.* failed")


if __name__ == "__main__":
    services.require("haproxy", "haproxy")
    services.require("openssl", "openssl")
    unittest.main(argv=[sys.argv[0], "-v"])
