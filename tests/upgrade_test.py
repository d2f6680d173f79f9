#!/usr/bin/env python3
"""The upgrade in place (SIGHUP) seen from outside, with real processes on loopback: under load
every subscriber keeps its connection and its exact stream across two hand-overs, the history
survives them, an upgrade whose checks fail is refused while the server goes on serving, and a
new process that cannot read the state handed to it stops.

The translator side is written here, not taken from the simulator: each event carries its
sequence number n (time_us = BASE_US + n, and in the commit's rkey), so every subscriber's
stream can be checked against the events its filter selects, with no trusted reference."""

import asyncio
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import zstandard

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import services  # noqa: E402

DICTIONARY = os.path.join(services.SOURCE_DIR, "dict", "tarnwheel.dict")

BASE_US = 1_800_000_000_000_000
# Event n's account, collection and kind follow n modulo 17, 5 and 13: coprime, so that every
# filter below selects a mix of all of them.
DIDS = [f"did:example:account{i:02d}" for i in range(17)]
ABSENT_DID = "did:example:never-seen"
COLLECTIONS = ["net.example.feed.post", "net.example.feed.like", "net.example.feed.repost",
               "net.example.graph.follow", "net.example.graph.block"]
IDENTITY, ACCOUNT = 0, 1  # n % 13: the kinds of the events that are not commits

RATE = 2000  # events per second under load
SUBSCRIBERS = 300
OPENING_AT_ONCE = 50
# Slack before the hub drops a subscriber, and history, both far beyond the test's needs, so
# that a Python client slowed by a busy machine is never dropped as lagged.
SERVER_SETTINGS = "max_subscribers = 400\nper_subscriber_buffer = 2000\nhistory_events = 30000\n"
HANDOVER_TIMEOUT = 15  # seconds: the pause (at most the 3 s close timeout) and a start
SECONDS_BETWEEN_UPGRADES = 3


def describe_status(status):
    if status is not None and status < 0:
        return f"killed by {signal.Signals(-status).name}"
    return f"status {status}"


# ---- The events ---------------------------------------------------------------------------

def did_of(n):
    return DIDS[n % len(DIDS)]


def collection_of(n):
    """The collection of event n, None when it is not a commit."""
    return None if n % 13 in (IDENTITY, ACCOUNT) else COLLECTIONS[n % len(COLLECTIONS)]


def event_text(n):
    """Event n as the server writes it: compact, keys in the server's order, record keys sorted,
    so that what a subscriber receives equals this byte for byte."""
    did, time_us, when = did_of(n), BASE_US + n, "2026-01-01T00:00:00.000Z"
    if n % 13 == IDENTITY:
        event = {"did": did, "time_us": time_us, "kind": "identity",
                 "identity": {"seq": n, "did": did, "time": when, "handle": f"account{n % len(DIDS)}.example.com"}}
    elif n % 13 == ACCOUNT:
        event = {"did": did, "time_us": time_us, "kind": "account",
                 "account": {"seq": n, "did": did, "time": when, "active": True}}
    else:
        collection = collection_of(n)
        event = {"did": did, "time_us": time_us, "kind": "commit",
                 "commit": {"rev": f"r{n:012d}", "operation": "create", "collection": collection,
                            "rkey": f"n{n:012d}", "cid": f"bafyrei{n:052d}",
                            "record": {"$type": collection, "createdAt": when, "text": f"event {n}"}}}
    return json.dumps(event, separators=(",", ":")).encode()


def frame(n):
    payload = event_text(n)
    return len(payload).to_bytes(4, "little") + payload


class Filter:
    def __init__(self, collections=(), dids=()):
        self.collections, self.dids = set(collections), set(dids)
        self.query = "&".join(f"{key}={','.join(sorted(values))}" for key, values in
                              (("wantedCollections", self.collections), ("wantedDids", self.dids)) if values)

    def selects(self, n):
        if self.dids and did_of(n) not in self.dids:
            return False
        return not self.collections or collection_of(n) in self.collections

    def __repr__(self):
        return self.query or "unfiltered"


class Translator:
    """The translator's end of the link: listens on a Unix socket and writes event n after n at
    `rate` per second to the one server that connects, in its own thread so that it keeps
    writing (and blocks once the socket is full) while the server hands over."""

    MAX_BATCH = 200

    def __init__(self, path, rate):
        self.rate = rate
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(4)
        self.connection = None
        self.sent = 0  # events written in full
        self.failure = None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.write_events, daemon=True)
        self.thread.start()

    def write_events(self):
        self.listener.settimeout(0.1)
        while self.connection is None:
            if self.stopping.is_set():
                return
            try:
                self.connection, _ = self.listener.accept()
            except socket.timeout:
                pass
        self.connection.settimeout(None)
        start = time.monotonic()
        try:
            while not self.stopping.is_set():
                due = min(int((time.monotonic() - start) * self.rate) + 1, self.sent + self.MAX_BATCH)
                if due <= self.sent:
                    time.sleep(0.002)
                    continue
                self.connection.sendall(b"".join(frame(n) for n in range(self.sent, due)))
                self.sent = due
        except OSError as error:
            self.failure = f"the translator connection failed after {self.sent} events: {error}"

    def stop_writing(self, timeout=10):
        """The number of events written, once the writing thread has ended."""
        self.stopping.set()
        self.thread.join(timeout)
        if self.thread.is_alive():
            raise AssertionError(f"the server has not read the translator's events for {timeout} s")
        if self.failure:
            raise AssertionError(self.failure)
        return self.sent

    def reconnected(self):
        """Whether the server opened another translator connection (the one it had was lost)."""
        self.listener.settimeout(0)
        try:
            self.listener.accept()[0].close()
            return True
        except BlockingIOError:
            return False

    def close(self):
        self.stopping.set()
        self.thread.join(5)
        if self.connection:
            self.connection.close()
        self.listener.close()


# ---- Subscribers --------------------------------------------------------------------------

class Subscriber:
    """One WebSocket subscription, read by a minimal client on the test's event loop: a few
    hundred of them at thousands of messages per second are too much for a full client library
    on a small shared machine. It records the sequence numbers it receives and how its stream
    ended (a Close, a lost connection), which should never happen here."""

    with open(DICTIONARY, "rb") as f:
        decompressor = zstandard.ZstdDecompressor(
            dict_data=zstandard.ZstdCompressionDict(f.read(), dict_type=zstandard.DICT_TYPE_FULLDICT))

    def __init__(self, port, filter, compress=False, cursor=None, keep_texts=False):
        self.port, self.filter, self.compress, self.cursor = port, filter, compress, cursor
        self.seen = []  # sequence numbers, as received
        self.texts = [] if keep_texts else None
        self.ended = None
        self.writer = None
        self.task = None

    @property
    def path(self):
        options = [self.filter.query] if self.filter.query else []
        if self.compress:
            options.append("compress=true")
        if self.cursor is not None:
            options.append(f"cursor={BASE_US + self.cursor}")
        return "/subscribe" + ("?" + "&".join(options) if options else "")

    def __repr__(self):
        return f"subscriber {self.path}"

    async def open(self):
        reader, self.writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", self.port), 5)
        key = base64.b64encode(os.urandom(16)).decode()
        self.writer.write(f"GET {self.path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nUpgrade: websocket\r\n"
                          f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
                          .encode())
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 5)
        if not head.startswith(b"HTTP/1.1 101 "):
            raise AssertionError(f"{self} was refused: {head!r}")
        self.task = asyncio.create_task(self.receive(reader))

    async def receive(self, reader):
        buffer, message = bytearray(), bytearray()
        while True:
            try:
                chunk = await reader.read(1 << 16)
            except OSError as error:
                self.ended = f"connection lost: {error}"
                return
            if not chunk:
                self.ended = "connection closed without a Close"
                return
            buffer += chunk
            at = 0
            while len(buffer) - at >= 2:
                first, second = buffer[at], buffer[at + 1]
                length, head = second & 0x7F, 2
                if length == 126:
                    length, head = int.from_bytes(buffer[at + 2:at + 4], "big"), 4
                elif length == 127:
                    length, head = int.from_bytes(buffer[at + 2:at + 10], "big"), 10
                if len(buffer) - at < head + length:
                    break
                payload = bytes(buffer[at + head:at + head + length])
                at += head + length
                opcode = first & 0x0F
                if second & 0x80 or opcode not in (0, 1, 2):
                    code = int.from_bytes(payload[:2], "big") if opcode == 8 and len(payload) >= 2 else None
                    self.ended = f"Close {code}" if opcode == 8 else f"unexpected frame: opcode {opcode}"
                    return
                message += payload
                if first & 0x80:  # the last fragment of a message
                    try:
                        self.received(bytes(message))
                    except (ValueError, zstandard.ZstdError) as error:
                        self.ended = f"an undecodable message {bytes(message)[:200]!r}: {error}"
                        return
                    message.clear()
            del buffer[:at]

    def received(self, message):
        # A streaming decompressor: frames carry no content size, and the one-shot call with a
        # bound allocates the whole bound for every message.
        text = self.decompressor.decompressobj().decompress(message) if self.compress else message
        start = text.index(b'"time_us":') + len(b'"time_us":')
        self.seen.append(int(text[start:text.index(b",", start)]) - BASE_US)
        if self.texts is not None:
            self.texts.append(text)

    def expected(self, first, end):
        return [n for n in range(first, end) if self.filter.selects(n)]

    def caught_up(self, end):
        """Whether the subscriber has received the last event below `end` that it selects, or its
        stream has ended."""
        last = next((n for n in range(end - 1, -1, -1) if self.filter.selects(n)), None)
        return self.ended is not None or bool(self.seen) and self.seen[-1] >= last

    def fault(self, first, end):
        """What is wrong with the stream, or None: it must hold every event from `first` to `end`
        (exclusive) that the filter selects, in order, exactly once, and must not have ended."""
        if self.ended:
            return f"{self}: {self.ended} after {len(self.seen)} events"
        expected = self.expected(first, end)
        if self.seen == expected:
            if self.texts is not None:
                for n, text in zip(self.seen, self.texts):
                    if text != event_text(n):
                        return f"{self}: event {n} arrived as {text!r}, not as {event_text(n)!r}"
            return None
        for i, (got, want) in enumerate(zip(self.seen, expected)):
            if got != want:
                after = f"after event {self.seen[i - 1]}" if i else "first"
                return f"{self}: {after} received event {got} where event {want} was due"
        return (f"{self}: {len(self.seen)} events received, {len(expected)} due "
                f"(last received {self.seen[-1] if self.seen else None}, last due {expected[-1] if expected else None})")

    def close(self):
        if self.task:
            self.task.cancel()
        if self.writer:
            self.writer.close()


def subscriber_filters():
    """(filter, compress) of each subscriber under load: two unfiltered ones (text first, the
    one whose cursor the history test uses), then ever narrower filters, many of them, so that
    the total of messages stays within what a Python client takes."""
    compress = services.BUILT_WITH_DICTIONARY
    mix = [(Filter(), False), (Filter(), compress)]
    for i in range(6):
        mix.append((Filter(collections=COLLECTIONS[i % 5:i % 5 + 1 + i % 2]), compress and i % 2 == 1))
    for i in range(40):
        mix.append((Filter(dids=[DIDS[i % len(DIDS)]]), compress and i % 3 == 0))
    while len(mix) < SUBSCRIBERS:
        i = len(mix)
        dids = [DIDS[i % len(DIDS)]] + ([ABSENT_DID] if i % 4 == 0 else [])
        mix.append((Filter(collections=[COLLECTIONS[i % len(COLLECTIONS)]], dids=dids), compress and i % 3 == 0))
    return mix


# ---- The server ---------------------------------------------------------------------------

class Server:
    """One server process started by the test, its JSON log in a file."""

    def __init__(self, directory, binary, socket_path, settings=""):
        self.binary = binary
        self.port, self.metrics_port = services.free_port(), services.free_port()
        self.config = os.path.join(directory, "server.toml")
        self.config_text = (f'[logging]\nformat = "json"\n[server]\nipc_socket_path = "{socket_path}"\n'
                            f'ws_bind = "127.0.0.1:{self.port}"\n{settings}'
                            f'[server.metrics]\nbind = "127.0.0.1:{self.metrics_port}"\n')
        self.write_config(self.config_text)
        self.log_path = os.path.join(directory, "server.log")
        with open(self.log_path, "a") as log:
            self.process = subprocess.Popen([binary, "--config", self.config], stdout=log, stderr=subprocess.STDOUT,
                                            env={**os.environ, "NO_COLOR": "1"})
        self.pid = self.process.pid

    def write_config(self, text):
        with open(self.config, "w") as f:
            f.write(text)

    def check_running(self, after=""):
        """The process the test started still runs, under its PID."""
        status = self.process.poll()
        if status is not None:
            raise AssertionError(f"the server (PID {self.pid}) exited, {describe_status(status)}{after}; "
                                 f"its log:\n{self.log_text()}")
        os.kill(self.pid, 0)

    def log_text(self):
        """The end of the log, without the line of every subscriber that connected."""
        with open(self.log_path, errors="replace") as f:
            lines = [line for line in f if '"subscriber connected"' not in line]
        return "".join(lines[-40:])

    def log(self, message=None):
        """The JSON log entries, those with `message` when given."""
        entries = []
        with open(self.log_path, errors="replace") as f:
            for line in f:
                try:
                    entry = json.loads(line)
                except ValueError:
                    continue
                if message is None or entry["fields"]["message"] == message:
                    entries.append(entry)
        return entries

    def health(self):
        return services.http_get(f"http://127.0.0.1:{self.port}/health", timeout=2)

    def subscribers_connected(self):
        body = services.http_get(f"http://127.0.0.1:{self.port}/metrics", timeout=2)[1]
        return next(int(float(line.split()[-1])) for line in body.splitlines()
                    if line.startswith("tarnwheel_server_subscribers_connected "))

    def hang_up(self):
        self.check_running(" before the SIGHUP")
        os.kill(self.pid, signal.SIGHUP)

    def stop(self):
        """SIGINT, which ends the server with status 0, upgraded or not."""
        services.stop(self.process)
        return self.process.returncode


async def wait_until(condition, timeout, what, server):
    """Polls `condition` on the event loop (the subscribers go on reading), failing at once
    with the server's log if the server exits."""
    deadline = time.monotonic() + timeout
    while not condition():
        server.check_running(f" while waiting for {what}")
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}; the server's log:\n"
                                 f"{server.log_text()}")
        await asyncio.sleep(0.05)


async def metrics_status(port):
    """The status of a GET of the metrics at `port`, None when nothing answers there."""
    try:
        return (await asyncio.to_thread(services.http_get, f"http://127.0.0.1:{port}/metrics"))[0]
    except OSError:
        return None


def check_streams(test, subscribers, end, first_of):
    faults = [fault for s in subscribers if (fault := s.fault(first_of(s), end))]
    test.assertEqual(faults[:10], [], f"{len(faults)} of {len(subscribers)} subscribers' streams are wrong")


class UpgradeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarnwheel-upgrade-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.socket_path = os.path.join(self.dir, "translator.sock")

    def start(self, rate, binary=services.SERVER_BIN, settings=SERVER_SETTINGS):
        translator = Translator(self.socket_path, rate)
        self.addCleanup(translator.close)
        server = Server(self.dir, binary, self.socket_path, settings)
        self.addCleanup(server.stop)
        services.wait_for(lambda: services.running(server.process, "tarnwheel-server") and server.health()[0] == 200,
                          20, "the server to report a connected translator")
        return translator, server

    def test_two_upgrades_under_load_keep_every_stream_and_the_history(self):
        translator, server = self.start(RATE)
        subscribers = [Subscriber(server.port, f, compress, keep_texts=not f.query)
                       for f, compress in subscriber_filters()]
        reference = subscribers[0]  # unfiltered text
        late = []  # subscribers that resume after an upgrade with a cursor from before the first

        async def scenario():
            try:
                for first in range(0, len(subscribers), OPENING_AT_ONCE):
                    await asyncio.gather(*(s.open() for s in subscribers[first:first + OPENING_AT_ONCE]))
                await wait_until(lambda: all(s.seen for s in subscribers), 10, "every subscriber's first event", server)
                await asyncio.sleep(1)
                cursor = reference.seen[-1] - 100  # published before the upgrade
                resuming = [(Filter(), False), (Filter(dids=[DIDS[1]]), services.BUILT_WITH_DICTIONARY)]
                for upgrade, (f, compress) in enumerate(resuming, 1):
                    server.hang_up()
                    await wait_until(lambda: len(server.log("hand-over done")) == upgrade, HANDOVER_TIMEOUT,
                                     f"hand-over {upgrade} to be done", server)
                    server.check_running(f" after hand-over {upgrade}")
                    kept = len(subscribers) + len(late)
                    done = server.log("hand-over done")[-1]["fields"]
                    self.assertEqual(int(done["subscribers"]), kept, done)
                    self.assertGreaterEqual(float(done["pause_ms"]), 0, done)
                    self.assertEqual(await asyncio.to_thread(server.subscribers_connected), kept,
                                     "the gauge right after the hand-over")
                    late.append(Subscriber(server.port, f, compress, cursor=cursor))
                    await late[-1].open()
                    await asyncio.sleep(SECONDS_BETWEEN_UPGRADES)
                end = await asyncio.to_thread(translator.stop_writing)
                everyone = subscribers + late
                await wait_until(lambda: all(s.caught_up(end) for s in everyone), 20,
                                 "every subscriber to receive the last event it selects", server)
                return cursor, end
            finally:
                for s in subscribers + late:
                    s.close()

        cursor, end = asyncio.run(scenario())
        print(f"{end} events, {sum(len(s.seen) for s in subscribers + late)} messages to "
              f"{len(subscribers) + len(late)} subscribers", flush=True)

        server.check_running(" by the end")
        self.assertEqual([len(server.log(m)) for m in ("hand-over begun", "hand-over done", "tarnwheel-server starting")],
                         [2, 2, 3], "two upgrades, each logged, each starting the server anew")
        self.assertEqual([e for e in server.log() if e["level"] == "ERROR"], [])
        self.assertFalse(translator.reconnected(), "the server reconnected to the translator")
        # Each subscriber from its first event; the resuming ones from the first event after the cursor.
        check_streams(self, subscribers, end, lambda s: s.seen[0] if s.seen else 0)
        check_streams(self, late, end, lambda s: cursor + 1)
        self.assertEqual(server.stop(), 0, "SIGINT after the upgrades")
        self.assertEqual(len(server.log("SIGINT received, shutting down")), 1)

    def test_refused_upgrades_leave_the_server_serving_and_upgradable(self):
        binary = os.path.join(self.dir, "bin", "tarnwheel-server")
        os.mkdir(os.path.dirname(binary))
        shutil.copy2(services.SERVER_BIN, binary)
        translator, server = self.start(500, binary=binary, settings="")
        subscriber = Subscriber(server.port, Filter())
        hung_pid = os.path.join(self.dir, "hung.pid")
        self.addCleanup(end_hung_version_check, hung_pid)

        def replace_binary(script):
            replacement = binary + ".new"
            with open(replacement, "w") as f:
                f.write(script)
            os.chmod(replacement, 0o755)
            os.replace(replacement, binary)  # a rename: the running binary's file stays as it is

        # (what is wrong, how to make it so, the words of `err` of which one must appear)
        faults = [
            ("a configuration that does not load",
             lambda: server.write_config(server.config_text.replace("[server]\n", '[server]\nmax_subscribers = "many"\n')),
             ("config", server.config)),
            ("a binary whose -V fails", lambda: replace_binary("#!/bin/sh\nexit 1\n"), (binary, "-V")),
            ("a binary whose -V does not end",
             lambda: replace_binary(f"#!/bin/sh\necho $$ > {hung_pid}\nexec sleep 30\n"), (binary, "-V")),
            ("no binary at the path", lambda: os.remove(binary), (binary, "-V")),
        ]

        async def scenario():
            try:
                await subscriber.open()
                await wait_until(lambda: subscriber.seen, 10, "the first event", server)
                for refusals, (what, make_fault, words) in enumerate(faults, 1):
                    make_fault()
                    server.hang_up()
                    await wait_until(lambda: len(server.log("hand-over refused")) == refusals, HANDOVER_TIMEOUT,
                                     f"the upgrade with {what} to be refused", server)
                    refused = server.log("hand-over refused")[-1]
                    self.assertEqual(refused["level"], "ERROR", refused)
                    err = refused["fields"].get("err", "")
                    self.assertTrue(any(word in err for word in words), f"{what}: {refused}")
                    server.write_config(server.config_text)
                    received = len(subscriber.seen)
                    await wait_until(lambda: len(subscriber.seen) > received + 100, 10,
                                     f"the subscriber to go on receiving after the refusal for {what}", server)
                    self.assertEqual((await asyncio.to_thread(server.health))[0], 200, what)
                self.assertEqual(server.log("hand-over begun"), [], "an upgrade began although refused")

                # Refusals leave nothing behind that stops the next upgrade, which moves the metrics
                # endpoint to the address the configuration names now.
                shutil.copy2(services.SERVER_BIN, binary)
                old_metrics, new_metrics = server.metrics_port, services.free_port()
                server.write_config(server.config_text.replace(f":{old_metrics}", f":{new_metrics}"))
                server.hang_up()
                await wait_until(lambda: server.log("hand-over done"), HANDOVER_TIMEOUT,
                                 "the upgrade with everything restored to be done", server)
                self.assertEqual(int(server.log("hand-over done")[0]["fields"]["subscribers"]), 1)
                # The new listener is bound by the metrics task, which starts after the hand-over.
                await wait_until(lambda: any(line["fields"].get("bind", "").endswith(f":{new_metrics}")
                                             for line in server.log("metrics endpoint listening")),
                                 10, "the metrics endpoint to listen at its new address", server)
                self.assertEqual(await metrics_status(new_metrics), 200, "the metrics endpoint at its new address")
                self.assertIsNone(await metrics_status(old_metrics), "the metrics endpoint still at its old address")
                end = await asyncio.to_thread(translator.stop_writing)
                await wait_until(lambda: subscriber.caught_up(end), 10, "the last event", server)
                return end
            finally:
                subscriber.close()

        end = asyncio.run(scenario())
        server.check_running(" after the upgrades")
        self.assertEqual(len(server.log("tarnwheel-server starting")), 2)
        self.assertEqual(len(server.log("hand-over refused")), len(faults))
        self.assertIsNone(subscriber.fault(subscriber.seen[0], end))
        self.assertFalse(translator.reconnected(), "the server reconnected to the translator")

    def test_state_that_cannot_be_applied_is_refused_at_start(self):
        # A new process that cannot read the state named by TARNWHEEL_HANDOVER_FD stops before
        # applying any of it (no translator listens: the link is never opened).
        config = os.path.join(self.dir, "server.toml")
        port = services.free_port()
        with open(config, "w") as f:
            f.write(f'[server]\nipc_socket_path = "{self.socket_path}"\nws_bind = "127.0.0.1:{port}"\n'
                    f'[server.metrics]\nbind = "127.0.0.1:{services.free_port()}"\n')
        cases = [("no such descriptor", None), ("an empty state", b""),
                 ("a state that is not one", b"tarnwheel-server state\n" + bytes(range(256)) * 4)]
        for what, content in cases:
            state = tempfile.TemporaryFile(dir=self.dir)
            self.addCleanup(state.close)
            if content is not None:
                state.write(content)
                state.seek(0)
            fd = state.fileno() if content is not None else 200  # 200: not open in the child
            process = subprocess.Popen([services.SERVER_BIN, "--config", config], pass_fds=(state.fileno(),),
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                       env={**os.environ, "NO_COLOR": "1", "TARNWHEEL_HANDOVER_FD": str(fd)})
            try:
                out, err = process.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                out, err = process.communicate()
                self.fail(f"{what}: the server started although given a state it cannot apply:\n{out}{err}")
            finally:
                services.stop(process)
            self.assertEqual(process.returncode, 1, f"{what}: {out}{err}")
            self.assertTrue(err.startswith("Error: hand-over refused: "), f"{what}: {err!r}")


def end_hung_version_check(pid_file):
    """Ends the stand-in binary that never exits, if the server left it running (its PID
    written by itself, checked to still be that script)."""
    try:
        with open(pid_file) as f:
            pid = int(f.read())
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if f.read().split(b"\0")[:2] == [b"sleep", b"30"]:
                os.kill(pid, signal.SIGKILL)
    except (OSError, ValueError):
        pass


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
