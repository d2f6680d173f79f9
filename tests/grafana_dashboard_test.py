#!/usr/bin/env python3
"""The Grafana dashboard (packaging/grafana/tarnwheel.json) against a real Prometheus that
scrapes a running server and evaluates the shipped recording rules: every template variable's
query and every panel query evaluates without error and returns data, and the capacity and
stream panels show the instance's own figures."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import services  # noqa: E402

DASHBOARD = os.path.join(services.SOURCE_DIR, "packaging", "grafana", "tarnwheel.json")
RULES = os.path.join(services.SOURCE_DIR, "packaging", "prometheus", "tarnwheel-server.rules.yml")
SCRAPE_INTERVAL = 1  # seconds
# What Grafana gives $__rate_interval at its smallest: four scrape intervals.
RATE_INTERVAL = f"{4 * SCRAPE_INTERVAL}s"
DATA_TIMEOUT = 20  # seconds each query gets to return data


def prometheus_api(base, endpoint, **params):
    """The `data` of a successful Prometheus API answer; AssertionError with its error otherwise."""
    status, body = services.http_get(f"{base}/api/v1/{endpoint}?{urllib.parse.urlencode(params, doseq=True)}")
    answer = json.loads(body)
    if status != 200 or answer.get("status") != "success":
        raise AssertionError(f"{endpoint} {params}: {status} {answer.get('errorType')}: {answer.get('error')}")
    return answer["data"]


def label_values(base, query):
    """The values of a Grafana variable query label_values(SELECTOR, LABEL), as Grafana asks them."""
    match = re.fullmatch(r"label_values\((.*),\s*(\w+)\)", query)
    assert match, f"unsupported variable query {query!r}"
    selector, label = match.groups()
    return prometheus_api(base, f"label/{label}/values", **{"match[]": selector})


class GrafanaDashboardTest(unittest.TestCase):
    def setUp(self):
        if not shutil.which("prometheus"):
            services.skip_whole_test("prometheus is not installed (Debian package prometheus)")
        self.dir = tempfile.mkdtemp(prefix="tarnwheel-dashboard-")
        self.tails = []
        self.prometheus = None
        # Capacity 1, so that a second subscriber is refused.
        self.instance = services.Instance(self.dir, "relay", rate=100, server_settings="max_subscribers = 1\n").start()
        self.prometheus, self.base = services.start_prometheus(self.dir, f"{SCRAPE_INTERVAL}s", [RULES],
                                                               [self.instance.address])
        with open(DASHBOARD) as f:
            self.dashboard = json.load(f)

    def tearDown(self):
        for tail in self.tails:
            services.stop(tail)
        if self.prometheus:
            services.stop(self.prometheus, timeout=20)
        self.instance.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def subscribe(self):
        tail = subprocess.Popen([services.TAIL_BIN, f"ws://{self.instance.address}/subscribe", "--no-compress"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.tails.append(tail)
        services.wait_for(lambda: self.instance.subscribers() == 1, 10, "the subscriber to be admitted")
        return tail

    def make_every_series_occur(self):
        """One dropout (a subscriber that goes away), then one subscriber that stays and one
        refused at capacity: every series the panels select then exists."""
        services.stop(self.subscribe())
        services.wait_for(lambda: self.instance.subscribers() == 0, 10, "the first subscriber to end")
        self.subscribe()
        self.assertEqual(services.handshake_status(self.instance.address), 503)

    def queries(self):
        """(where, expr) of every panel target, its variables substituted as Grafana would
        with one value selected each."""
        values = {"__rate_interval": RATE_INTERVAL}
        for variable in self.dashboard["templating"]["list"]:
            if variable["type"] != "query":
                continue
            query = re.sub(r"\$(\w+)", lambda m: values[m.group(1)], variable["definition"])
            found = []
            services.wait_for(lambda: found.extend(label_values(self.base, query)) or found, DATA_TIMEOUT,
                              f"variable {variable['name']} ({query}) to have values")
            values[variable["name"]] = found[0]
        for panel in self.dashboard["panels"]:
            for target in panel["targets"]:
                expr = re.sub(r"\$(\w+)", lambda m: values[m.group(1)], target["expr"])
                self.assertNotIn("$", expr, f"{panel['title']}: a variable left unsubstituted")
                yield f"{panel['title']} [{target['refId']}]", expr

    def evaluate_until(self, where, expr, enough, what="data"):
        """The result of `expr` once enough(result) holds; fails naming the last result otherwise."""
        result = []
        def evaluated():
            result[:] = prometheus_api(self.base, "query", query=expr, time=f"{time.time():.3f}")["result"]
            return enough(result)
        try:
            services.wait_for(evaluated, DATA_TIMEOUT, f"{where}: {expr} to return {what}")
        except AssertionError as e:
            raise AssertionError(f"{e}; last result: {result}") from None
        return result

    def test_every_query_returns_data(self):
        self.make_every_series_occur()
        exprs = list(self.queries())
        self.assertGreaterEqual(len(exprs), 10)
        for where, expr in exprs:
            with self.subTest(where):
                self.evaluate_until(where, expr, bool)

    def test_panels_show_the_instance_own_figures(self):
        """The instance admits 1 subscriber: its capacity line is 1, not a figure from the
        rules, and 1 connected subscriber is 100 % of it. The stream runs, so events arrive
        and the time since the last one is a few seconds, which the panel only shows when
        the timestamp is in seconds."""
        self.subscribe()
        expected = {
            "tarnwheel_server_max_subscribers": ("1", lambda v: v == 1),
            "tarnwheel_server:subscriber_capacity_used:ratio": ("1", lambda v: v == 1),
            "tarnwheel_server_translator_events_total": ("more than 0", lambda v: v > 0),
            "tarnwheel_server_translator_last_event_timestamp_seconds": ("0 to 60 s", lambda v: 0 <= v < 60),
        }
        exprs = list(self.queries())
        for metric, (what, good) in expected.items():
            [(where, expr)] = [(w, e) for w, e in exprs if metric in e]
            with self.subTest(where):
                self.evaluate_until(where, expr, lambda r: len(r) == 1 and good(float(r[0]["value"][1])), what)


class DashboardPanelsTest(unittest.TestCase):
    def test_panels_cover_what_operators_watch(self):
        with open(DASHBOARD) as f:
            panels = json.load(f)["panels"]
        exprs = " ".join(t["expr"] for p in panels for t in p["targets"])
        for metric in ("tarnwheel_server_translator_connected", "tarnwheel_server_subscribers_connected",
                       "tarnwheel_server_max_subscribers", "tarnwheel_server_events_sent_total",
                       "tarnwheel_server_bytes_sent_total", "tarnwheel_server_subscriber_dropouts_total",
                       "tarnwheel_server_subscribers_total", "tarnwheel_server_translator_events_total",
                       "tarnwheel_server_translator_last_event_timestamp_seconds"):
            self.assertIn(metric, exprs)


if __name__ == "__main__":
    unittest.main()
