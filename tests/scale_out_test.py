#!/usr/bin/env python3
"""Three server instances, each with its own simulated translator, behind the HAProxy example
(examples/haproxy/haproxy.cfg), with tarnwheel-tail processes as the subscribers."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import services  # noqa: E402

CONFIG = os.path.join(services.SOURCE_DIR, "examples", "haproxy", "haproxy.cfg")
OPENED = 'tarnwheel_server_subscribers_total{outcome="opened"}'
# Above the eight subscribers that the spreading test holds from 127.0.0.1.
PER_SOURCE_LIMIT = 10


class Subscriber:
    """One tarnwheel-tail through the balancer, its events in a file."""

    def __init__(self, directory, url, index):
        self.output = os.path.join(directory, f"tail-{index}.out")
        self.errors = os.path.join(directory, f"tail-{index}.err")
        with open(self.output, "w") as out, open(self.errors, "w") as err:
            self.process = subprocess.Popen([services.TAIL_BIN, url, "--no-compress"], stdout=out, stderr=err)

    def received(self):
        with open(self.output, "rb") as f:
            return f.read().count(b"\n")

    def log(self):
        with open(self.errors) as f:
            return f.read()


class ScaleOutTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarnwheel-scale-out-")
        self.subscribers = []
        self.proxy = None
        self.sockets = []
        self.instances = [services.Instance(self.dir, f"relay{i}", rate=100) for i in (1, 2, 3)]
        for instance in self.instances:
            instance.start()
        port = services.free_port()
        self.url = f"ws://127.0.0.1:{port}/subscribe"
        self.proxy = services.start_haproxy(CONFIG, self.dir, {
            "FRONT_BIND": f"127.0.0.1:{port}", "PER_SOURCE_LIMIT": str(PER_SOURCE_LIMIT),
            **{f"RELAY{i}": instance.address for i, instance in enumerate(self.instances, 1)}})
        services.wait_for(lambda: services.running(self.proxy, "haproxy")
                          and services.http_get(f"http://127.0.0.1:{port}/health")[0] == 200, 20,
                          "the balancer to answer /health")

    def tearDown(self):
        for subscriber in self.subscribers:
            services.stop(subscriber.process)
        for s in self.sockets:
            s.close()
        if self.proxy:
            services.stop(self.proxy)
        for instance in self.instances:
            instance.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def subscribe(self):
        """A new subscriber, once its first event has arrived."""
        subscriber = Subscriber(self.dir, self.url, len(self.subscribers))
        self.subscribers.append(subscriber)
        services.wait_for(lambda: services.running(subscriber.process, "tarnwheel-tail") and subscriber.received() > 0,
                          20, "the first event of a new subscriber")
        return subscriber

    def all_still_receive(self):
        before = [s.received() for s in self.subscribers]
        services.wait_for(lambda: all(s.received() > n for s, n in zip(self.subscribers, before)), 20,
                          "every subscriber to receive again")

    def test_subscribers_spread_move_on_and_avoid_an_instance_without_translator(self):
        relay1, relay2, relay3 = self.instances

        # Least connections: six subscribers, connected one after the other, two per instance.
        for _ in range(6):
            self.subscribe()
        self.assertEqual([i.subscribers() for i in self.instances], [2, 2, 2])

        # A stopped instance's subscribers reconnect through the balancer to the other two.
        relay1.stop_server()
        services.wait_for(lambda: relay2.subscribers() + relay3.subscribers() == 6, 20,
                          "the stopped instance's subscribers to move")
        self.all_still_receive()
        for subscriber in self.subscribers:
            self.assertIsNone(subscriber.process.poll(), subscriber.log())

        # An instance whose translator is gone fails /health, leaves the rotation and drops its
        # subscribers, which come back on the last instance.
        relay2.stop_translator()
        services.wait_for(lambda: relay3.subscribers() == 6, 20, "subscribers to leave the instance without translator")
        self.all_still_receive()

        # New subscribers all go to the healthy instance.
        opened = [relay2.metric(OPENED), relay3.metric(OPENED)]
        for _ in range(2):
            self.subscribe()
        self.assertEqual(relay2.metric(OPENED), opened[0])
        self.assertEqual(relay3.metric(OPENED), opened[1] + 2)
        self.assertEqual(relay3.subscribers(), 8)

    def open_from(self, source):
        status, s = services.open_subscription(self.url.removeprefix("ws://").split("/")[0], source=source)
        self.sockets.append(s)
        return status

    def test_one_source_address_is_limited_and_others_still_connect(self):
        for _ in range(PER_SOURCE_LIMIT):
            self.assertEqual(self.open_from("127.0.0.1"), 101)
        self.assertEqual(self.open_from("127.0.0.1"), 429)
        # The limit is per address: another one connects, and so does the first once one of its
        # connections has ended.
        self.assertEqual(self.open_from("127.0.0.2"), 101)
        self.sockets[0].close()
        services.wait_for(lambda: sum(i.subscribers() for i in self.instances) == PER_SOURCE_LIMIT, 10,
                          "the closed subscription to end")
        # HAProxy forgets the connection as it closes it towards the instance, a moment apart.
        services.wait_for(lambda: self.open_from("127.0.0.1") == 101, 5, "a new connection from 127.0.0.1")
        # The gauge counts a session once its delivery loop has taken it over, just after the 101.
        services.wait_for(lambda: sum(i.subscribers() for i in self.instances) == PER_SOURCE_LIMIT + 1, 5,
                          "the new subscription to be counted")


if __name__ == "__main__":
    services.require("haproxy", "haproxy")
    if not services.TAIL_BIN:
        services.skip_whole_test("tarnwheel-tail is not built")
    unittest.main(argv=[sys.argv[0], "-v"])
