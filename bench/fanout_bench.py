#!/usr/bin/env python3
"""Fan-out benchmark: tarnwheel-server against single-threaded relays, same load.

  bench/fanout_bench.py                  full table (about an hour with 3 rounds), also written to
                                         bench/results-fanout.md
  bench/fanout_bench.py --quick 1000x50  one scenario (subscribers x events/s), each target and mode
  bench/fanout_bench.py --search 1000    one max-rate search at that many subscribers, each target
                                         and mode; with --profile, then p50/p99 at fractions of the
                                         server's max rate
Options: --targets "server floor gather" (default: all three, and uws when a peer is given, for
searches; server and floor otherwise), --modes "text compressed" (default: text for searches and
--quick, both for the full table's scenarios), --rounds N (3: each search and scenario runs N
times, the targets taking turns, and the report gives the median per target and the ratios
server / other), --criteria core|latency, --peer-uws PATH, --profile, --skip-build. --quick and
--search print their table on stdout only.

Targets: "server" (tarnwheel-server, or BENCH_SERVER_BIN), "floor" (the reference relay: one send
per message), "gather" (the reference relay with --gather: one sendmsg per subscriber per turn,
the upper bound), "uws" (an optional peer relay built outside this repository from a pub/sub
library, see bench/README.md; given with --peer-uws PATH or BENCH_PEER_UWS, text only) and
"baseline" (the server built from another commit, BENCH_BASELINE_BIN, run as "server" is: a change
measured against the build before it, the two taking turns in the same run). Each run
starts the translator simulator, the target pinned to core 0 and the subscriber load client
pinned to core 1 (the simulator shares core 1), all on loopback. Events start flowing once every
subscriber is connected; the load client then warms up and samples its own and the target's CPU
time and RSS at the edges of its measurement window.

A search step fails when delivery is below 99% of offered or a subscriber is lost (a failed step with
the load client at CPU >= 85% or busy >= 95% of its window says the client may be the bound; a
step delivered whole and in time passes however busy it was); with --criteria core (the default) also when
the target is saturated (running or waiting for its core >= 95% of the window, which on an idle
machine is CPU >= 95%), with --criteria latency instead when p99 exceeds 100 ms (250 ms from 5,000
subscribers): the target may then fill its core, as long as it delivers everything in time.

The full table has four parts:
- max-rate search, text, 100 / 1,000 / 10,000 subscribers, each target: the offered message rate
  grows by BENCH_SEARCH_FACTOR per step from BENCH_SEARCH_START until a step fails, then
  BENCH_SEARCH_REFINE bisection steps; each step is a fresh run with short windows; the best
  pass is then confirmed with a scenario's warm-up and window, stepping down while it fails;
- below saturation, 50,000 messages/s offered (100 x 500, 1,000 x 50, 10,000 x 5), text and
  compressed, server and floor: CPU per message and latency;
- memory per idle subscriber: the server with no translator and 10,000 subscribers;
- BENCH_MANY_SUBSCRIBERS (100,000) subscribers on the server, all receiving a low event rate.

Environment: BUILD_DIR (default build/bench), BENCH_SERVER_BIN, BENCH_BASELINE_BIN, BENCH_PEER_UWS, BENCH_DICT
(dict/tarnwheel.dict), BENCH_PORT (first TCP port used, 19180), BENCH_DURATION / BENCH_WARMUP
(scenario window and warm-up, 10 / 3 s), BENCH_SEARCH_WINDOW (2.5 s, stretched to hold 25 events,
at most 8 s), BENCH_SEARCH_START (msg/s, 25000), BENCH_SEARCH_FACTOR (1.5), BENCH_SEARCH_REFINE (2),
BENCH_SEARCH_SUBSCRIBERS ("100 1000 10000"), BENCH_SCENARIOS ("100:500 1000:50 10000:5"),
BENCH_PROFILE_FRACTIONS ("0.5 0.7 0.9"), BENCH_IDLE_SUBSCRIBERS (10000; 0 skips),
BENCH_MANY_SUBSCRIBERS (100000; 0 skips), BENCH_MANY_RATE (events/s, 0.2), BENCH_MANY_DURATION (25 s).
"""
import argparse
import json
import math
import os
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SEARCH_WARMUP = 1
SEARCH_MIN_EVENTS = 25
SEARCH_MAX_WINDOW = 8
SEARCH_MAX_STEPS = 14
SEARCH_CONFIRM_STEPS = 5  # confirmation runs, each a resolution step below the last
FILES_MARGIN = 1000
CLIENT_CPU_LIMIT = 85    # % of its core: above this the load client, not the target, may be the bound
BUSY_LIMIT = 95          # % of the window on the CPU or waiting for it
PARSED_SUBSCRIBERS = 100  # subscribers the load client parses; it counts the bytes of the rest
LATENCY_SAMPLE_EVERY = 16  # one parsed message in this many has its latency taken, with every subscriber parsed
P99_LIMIT_MS = 100
P99_LIMIT_MS_LARGE = 250  # from P99_LARGE_FROM subscribers on
P99_LARGE_FROM = 5000
CONNECT_TIMEOUT = 60
MANY_CONNECT_TIMEOUT = 300


def env(name, default):
    return os.environ.get(name, default)


def number(text):
    """A rate as given: an integer stays an integer in the results and the report."""
    value = float(text)
    return int(value) if value.is_integer() else value


def say(text):
    print(f"bench_fanout: {text}", file=sys.stderr, flush=True)


class Failure(Exception):
    pass


class Bench:
    def __init__(self, args):
        self.args = args
        self.build_dir = Path(env("BUILD_DIR", str(ROOT / "build/bench")))
        self.duration = float(env("BENCH_DURATION", "10"))
        self.warmup = float(env("BENCH_WARMUP", "3"))
        self.search_window = float(env("BENCH_SEARCH_WINDOW", "2.5"))
        self.search_start = float(env("BENCH_SEARCH_START", "25000"))
        self.search_factor = float(env("BENCH_SEARCH_FACTOR", "1.5"))
        self.search_refine = int(env("BENCH_SEARCH_REFINE", "2"))
        self.search_subscribers = [int(n) for n in env("BENCH_SEARCH_SUBSCRIBERS", "100 1000 10000").split()]
        self.scenarios = [(int(s.split(":")[0]), number(s.split(":")[1]))
                          for s in env("BENCH_SCENARIOS", "100:500 1000:50 10000:5").split()]
        self.profile_fractions = [float(f) for f in env("BENCH_PROFILE_FRACTIONS", "0.5 0.7 0.9").split()]
        self.idle_subscribers = int(env("BENCH_IDLE_SUBSCRIBERS", "10000"))
        self.many_subscribers = int(env("BENCH_MANY_SUBSCRIBERS", "100000"))
        self.many_asked = self.many_subscribers
        self.many_rate = float(env("BENCH_MANY_RATE", "0.2"))
        self.many_duration = float(env("BENCH_MANY_DURATION", "25"))
        self.next_port = int(env("BENCH_PORT", "19180"))
        self.dict = Path(env("BENCH_DICT", str(ROOT / "dict/tarnwheel.dict")))
        self.server_bin = env("BENCH_SERVER_BIN", str(self.build_dir / "server/tarnwheel-server"))
        self.baseline_bin = env("BENCH_BASELINE_BIN", "")
        self.sim_bin = str(self.build_dir / "tools/tarnwheel-translator-sim")
        self.load_bin = str(self.build_dir / "bench/bench-fanout_load")
        self.relay_bin = str(self.build_dir / "bench/bench-reference_relay")
        self.peer_uws = args.peer_uws or env("BENCH_PEER_UWS", "")
        if os.cpu_count() and os.cpu_count() >= 2:
            self.relay_core, self.client_core = ["taskset", "-c", "0"], ["taskset", "-c", "1"]
        else:
            say("fewer than 2 processors; running unpinned")
            self.relay_core, self.client_core = [], []
        self.work = Path(tempfile.mkdtemp(prefix="tarnwheel-bench."))
        self.socket = self.work / "translator.sock"
        self.results = self.work / "results.jsonl"
        self.results.touch()
        self.started = []  # processes this run started and has not reaped
        self.sim = None
        self.target = None

    # --- processes -------------------------------------------------------------------------

    def spawn(self, argv, log, **kwargs):
        # A driver started in the background by a shell inherits SIGINT ignored; its children must
        # not, or stop() would wait out its grace period for each of them.
        with open(log, "w") as out:
            proc = subprocess.Popen(argv, stdout=kwargs.pop("stdout", out), stderr=out,
                                    preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL), **kwargs)
        self.started.append(proc)
        return proc

    def stop(self, proc):
        """Stops one process this run started (SIGINT, then SIGKILL after 5 s) and reaps it, so a
        PID reused later is never signalled."""
        if proc is None:
            return
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            proc.send_signal(signal.SIGCONT)  # a paused simulator handles the SIGINT only once resumed
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc in self.started:
            self.started.remove(proc)

    def cleanup(self):
        while self.started:
            self.stop(self.started[0])
        shutil.rmtree(self.work, ignore_errors=True)

    # --- one run ---------------------------------------------------------------------------

    def start_simulator_paused(self, rate):
        """Starts the simulator and stops it (SIGSTOP) once it listens: the target's connection
        then waits in the listen backlog, and the simulator's pacing, which starts when it accepts,
        begins only once every subscriber has connected."""
        if self.socket.exists():
            self.socket.unlink()
        log = self.work / "sim.log"
        self.sim = self.spawn(self.client_core + [self.sim_bin, "serve", "--socket", str(self.socket),
                                                  "--rate", repr(rate), "--seed", "1"], log)
        for _ in range(100):
            if "listening" in log.read_text():
                os.kill(self.sim.pid, signal.SIGSTOP)
                return
            time.sleep(0.05)
        raise Failure(f"simulator did not start listening on {self.socket}\n{log.read_text()}")

    def start_target(self, target, mode, ws_port, metrics_port):
        log = self.work / "target.log"
        if target in ("server", "baseline"):
            config = self.work / "server.toml"
            config.write_text(f"""[logging]
level = "warn"

[server]
ipc_socket_path = "{self.socket}"
ws_bind = "127.0.0.1:{ws_port}"
max_subscribers = 1000000
per_subscriber_buffer = 4096

[server.metrics]
bind = "127.0.0.1:{metrics_port}"
""")
            argv = [self.server_bin if target == "server" else self.baseline_bin, "--config", str(config)]
        elif target == "uws":
            argv = [self.peer_uws, "--ipc-socket", str(self.socket), "--port", str(ws_port)]
        else:
            argv = [self.relay_bin, "--ipc-socket", str(self.socket), "--port", str(ws_port)]
            if mode == "compressed":
                argv += ["--compress", "--dict", str(self.dict)]
            if target == "gather":
                argv.append("--gather")
        self.target = self.spawn(self.relay_core + argv, log)

    def wait_health(self, port, wanted):
        """Waits until /health answers with the wanted status ("any" accepts every HTTP answer)."""
        code = "000"
        for _ in range(200):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1) as answer:
                    code = str(answer.status)
            except urllib.error.HTTPError as e:
                code = str(e.code)
            except (OSError, urllib.error.URLError):
                code = "000"
            if code == wanted or (wanted == "any" and code != "000"):
                return
            if self.target.poll() is not None:
                break
            time.sleep(0.1)
        raise Failure(f"relay on port {port} never became ready (last answer {code})\n"
                      f"{(self.work / 'target.log').read_text()}")

    def run_load(self, port, subscribers, path, warmup, duration, connect_timeout, on_connected, extra=()):
        """Runs the load client to its end and returns its summary; on_connected runs once all its
        subscribers are connected (the warm-up is running by then)."""
        log, out = self.work / "load.log", self.work / "load.json"
        with open(out, "w") as summary:
            load = self.spawn(self.client_core + [
                self.load_bin, "--port", str(port), "--path", path, "--connections", str(subscribers),
                "--warmup", str(warmup), "--duration", str(duration), "--connect-timeout", str(connect_timeout),
                "--watch-pid", str(self.target.pid), *extra], log, stdout=summary)
        while load.poll() is None and "subscribers connected" not in log.read_text():
            time.sleep(0.05)
        if on_connected:
            on_connected()
        if load.wait() != 0:
            raise Failure(f"load client failed\n{log.read_text()}")
        self.stop(load)  # already ended; only forgets it
        return json.loads(out.read_text())

    def ports(self):
        ws_port = self.next_port
        self.next_port += 2  # fresh ports: no run waits for the last one's TIME_WAIT sockets
        return ws_port, ws_port + 1

    def run_once(self, target, mode, subscribers, rate, warmup, window):
        """One run: the simulator at `rate` events/s, the target, `subscribers` subscribers."""
        ws_port, metrics_port = self.ports()
        path, extra = "/subscribe", []
        if mode == "compressed":
            path = "/subscribe?compress=true"
            extra = ["--dict", str(self.dict)]
        # Beyond PARSED_SUBSCRIBERS the load client parses only that many subscribers and counts the
        # others' bytes unread, so that reading does not make it the bound; it samples latency on
        # more of the parsed messages to keep the sample as large.
        parse_every = max(1, subscribers // PARSED_SUBSCRIBERS)
        extra += ["--parse-every", str(parse_every), "--sample-every", str(max(1, round(LATENCY_SAMPLE_EVERY / parse_every)))]
        self.start_simulator_paused(rate)
        for attempt in range(3):
            self.start_target(target, mode, ws_port, metrics_port)
            try:
                self.wait_health(ws_port, "200")
                break
            except Failure:
                # The port may have been taken meanwhile (another run, or an ephemeral port of a
                # connection): a target that exited is tried once more on fresh ports.
                if self.target.poll() is None or attempt == 2:
                    raise
                self.stop(self.target)
                say(f"target exited before it was ready on port {ws_port}; trying fresh ports")
                ws_port, metrics_port = self.ports()
        sim = self.sim
        row = self.run_load(ws_port, subscribers, path, warmup, window, CONNECT_TIMEOUT,
                            lambda: os.kill(sim.pid, signal.SIGCONT), extra + ["--simulator-pid", str(sim.pid)])
        self.stop(self.target)
        self.stop(self.sim)
        return row

    def record(self, row, **tags):
        """Tags the load client's summary with the run's parameters and appends it to the results."""
        row.update(tags, load=loadavg())  # the machine's load averages at the end of the run
        with open(self.results, "a") as out:
            out.write(json.dumps(row) + "\n")
        return row

    # --- parts -----------------------------------------------------------------------------

    def run_scenario(self, target, mode, subscribers, rate, part="scenario", rnd=1, **tags):
        say(f"{target} {mode} {subscribers} x {rate:g}/s" + (f", round {rnd}" if self.args.rounds > 1 else ""))
        row = self.run_once(target, mode, subscribers, rate, self.warmup, self.duration)
        say("  " + load_note(row))
        return self.record(row, part=part, target=target, mode=mode, subscribers=subscribers, rate=rate,
                           round=rnd, **tags)

    def judge(self, r, subscribers, rate):
        """The failed criteria of one search step, or "pass"."""
        offered = subscribers * rate * r["window_s"]
        failed = []
        lost = r["close_frames"] + r["eofs"] + r["read_errors"] + r["protocol_errors"]
        if r["open_at_start"] < subscribers or lost:
            failed.append(f"lost {subscribers - r['open_at_start'] + lost} subscribers")
        # A window holds a whole number of events per subscriber: one event each is within the noise.
        if r["messages"] < 0.99 * offered - subscribers:
            failed.append(f"delivered {100 * r['messages'] / offered:.1f}%")
        if self.args.criteria == "latency":
            limit = P99_LIMIT_MS_LARGE if subscribers >= P99_LARGE_FROM else P99_LIMIT_MS
            if r["p99_ms"] > limit:
                failed.append(f"p99 {r['p99_ms']:.0f} ms > {limit} ms")
        # Busy: on the CPU or waiting for it. On a shared core a process can be saturated at a low CPU %.
        elif r.get("server_busy_pct", 0) >= BUSY_LIMIT:
            failed.append(f"target saturated (CPU {r['server_cpu_pct']:.0f}%, busy {r['server_busy_pct']:.0f}%)")
        # A step delivered whole and in time passes however busy the client was: a busy client can
        # only have made it worse. A failed step names a busy client as a possible cause.
        if failed and (r["client_cpu_pct"] >= CLIENT_CPU_LIMIT or r["client_busy_pct"] >= BUSY_LIMIT):
            failed.append(f"load client may be the bound (CPU {r['client_cpu_pct']:.0f}%, busy {r['client_busy_pct']:.0f}%)")
        return ", ".join(failed) if failed else "pass"

    def step(self, target, mode, n, msgs, warmup, window, label):
        """One search run at `msgs` offered, judged. A run whose only failure is delivery while
        neither the target nor the load client was near saturation (something else stalled, such
        as the simulator) is repeated once."""
        rate = msgs / n
        repeated = False
        while True:
            say(f"search {target} {mode} {n} subscribers, {label}: {round(msgs)} msg/s")
            r = self.run_once(target, mode, n, rate, warmup, window)
            verdict = self.judge(r, n, rate)
            if (verdict.startswith("delivered ") and "," not in verdict and not repeated
                    and r.get("server_busy_pct", 0) < 80 and r["client_busy_pct"] < 80):
                repeated = True
                say(f"{verdict} with neither target nor client saturated; repeating the step")
                continue
            say(f"  {verdict}; {load_note(r)}")
            return r, verdict

    def search(self, target, mode, n, rnd):
        """Max-rate search for one target: each step is a fresh run at an offered message rate; the
        rate grows geometrically until a step fails, then bisects between the last pass and the
        first failure. The best pass is then confirmed over a scenario's warm-up and window, since a
        rate carried for a short window is not always carried for a long one: a failed
        confirmation steps down by the search's resolution, at most SEARCH_CONFIRM_STEPS times.
        Returns the highest confirmed offered rate, or None."""
        lo = hi = None
        msgs = self.search_start
        refined = 0
        tags = dict(part="search", target=target, mode=mode, subscribers=n, round=rnd, criteria=self.args.criteria)
        for step in range(1, SEARCH_MAX_STEPS + 1):
            window = min(max(self.search_window, SEARCH_MIN_EVENTS * n / msgs), SEARCH_MAX_WINDOW)
            r, verdict = self.step(target, mode, n, msgs, SEARCH_WARMUP, window, f"round {rnd}, step {step}")
            self.record(r, rate=msgs / n, offered=msgs, step=step, verdict=verdict, **tags)
            if verdict == "pass":
                lo = msgs
            else:
                hi = msgs
            if hi is None:
                msgs = lo * self.search_factor
            elif lo is None:
                msgs = hi / self.search_factor
            elif refined < self.search_refine:
                refined += 1
                msgs = math.sqrt(lo * hi)
            else:
                break
        if lo is None:
            return None
        resolution = self.search_factor ** (0.5 ** self.search_refine)
        msgs = lo
        for attempt in range(1, SEARCH_CONFIRM_STEPS + 1):
            r, verdict = self.step(target, mode, n, msgs, self.warmup, self.duration,
                                   f"round {rnd}, confirming over {self.duration:g} s")
            self.record(r, rate=msgs / n, offered=msgs, step=SEARCH_MAX_STEPS + attempt, verdict=verdict,
                        confirm=True, **tags)
            if verdict == "pass":
                return msgs
            msgs /= resolution
        return None

    def searches(self, n, modes, targets):
        """Each round searches every target in turn, so slow drifts of the machine fall on all alike."""
        best = {}
        for mode in modes:
            for rnd in range(1, self.args.rounds + 1):
                for target in targets:
                    if target == "uws" and mode != "text":
                        continue
                    best.setdefault((mode, target), []).append(self.search(target, mode, n, rnd))
        return best

    def profile(self, n, modes, targets, best):
        """p50/p99 at fractions of the server's median max rate, for the server and for every other
        target whose own median max rate reaches that rate (one that cannot keep up only falls
        behind by seconds, which says nothing of its latency)."""
        for mode in modes:
            found = [b for b in best.get((mode, "server"), []) if b]
            if not found:
                say(f"no server max rate at {n} subscribers ({mode}); no latency profile")
                continue
            top = statistics.median(found)
            for fraction in self.profile_fractions:
                offered = fraction * top
                able = [t for t in targets if (t, mode) != ("uws", "compressed") and
                        (t in ("server", "baseline") or statistics.median([b or 0 for b in best.get((mode, t), [0])]) >= offered)]
                say(f"latency profile at {offered:,.0f} msg/s: {' '.join(able)}")
                for rnd in range(1, self.args.rounds + 1):
                    for target in able:
                        self.run_scenario(target, mode, n, offered / n, part="profile", rnd=rnd,
                                          fraction=fraction, offered=offered, server_max=top)

    def run_idle(self, subscribers, target="server", rnd=1):
        """RSS with N subscribers connected and no events, minus RSS with none, divided by N."""
        ws_port, metrics_port = self.ports()
        say(f"{target} idle with {subscribers} subscribers")
        if self.socket.exists():
            self.socket.unlink()  # no translator: nothing is published
        self.start_target(target, "text", ws_port, metrics_port)
        self.wait_health(ws_port, "any")
        time.sleep(1)
        baseline = rss_kib(self.target.pid)
        row = self.run_load(ws_port, subscribers, "/subscribe", 2, 1, CONNECT_TIMEOUT, None)
        self.record(row, part="idle", target=target, mode="text", subscribers=subscribers, rate=0,
                    server_rss_kib_baseline=baseline, round=rnd)
        self.stop(self.target)

    def run_many(self, subscribers, rate):
        """Many subscribers on the server, spread over several source addresses, all receiving a low
        event rate; RSS before the first connection is the baseline."""
        sources = prepare_many(subscribers)
        if sources is None:
            say(f"skipping the {subscribers}-subscriber run")
            return
        ws_port, metrics_port = self.ports()
        say(f"server with {subscribers} subscribers at {rate:g} events/s ({sources} source addresses)")
        self.start_simulator_paused(rate)
        self.start_target("server", "text", ws_port, metrics_port)
        self.wait_health(ws_port, "200")
        time.sleep(1)
        baseline = rss_kib(self.target.pid)
        sim = self.sim
        row = self.run_load(ws_port, subscribers, "/subscribe", 3, self.many_duration, MANY_CONNECT_TIMEOUT,
                            lambda: os.kill(sim.pid, signal.SIGCONT), ["--source-addresses", str(sources)])
        self.record(row, part="many", target="server", mode="text", subscribers=subscribers, rate=rate,
                    server_rss_kib_baseline=baseline, source_addresses=sources, asked=self.many_asked,
                    file_limit=resource.getrlimit(resource.RLIMIT_NOFILE)[0])
        self.stop(self.target)
        self.stop(self.sim)


def load_note(r):
    return (f"delivered {r['messages_per_s']:,.0f} msg/s, p99 {r['p99_ms']:.1f} ms, "
            f"target CPU {r.get('server_cpu_pct', 0):.0f}%, load client CPU {r['client_cpu_pct']:.0f}%"
            + (f", simulator CPU {r['simulator_cpu_pct']:.0f}%" if "simulator_cpu_pct" in r else ""))


def rss_kib(pid):
    with open(f"/proc/{pid}/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGESIZE") // 1024


def read_int(path):
    return int(Path(path).read_text().split()[0])


def sysctl(name, value):
    return subprocess.run(["sysctl", "-qw", f"{name}={value}"], stderr=subprocess.DEVNULL).returncode == 0


def prepare_many(n):
    """Checks the kernel settings that many loopback connections need, raising them where it can.
    Returns the number of source addresses the load client needs, or None with the settings still
    missing said on stderr."""
    lo, hi = (int(v) for v in Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
    ports = hi - lo + 1
    missing = []
    if read_int("/proc/sys/fs/file-max") < 2 * n + 10000 and not sysctl("fs.file-max", 2 * n + 10000):
        missing.append(f"fs.file-max >= {2 * n + 10000}")
    if read_int("/proc/sys/fs/nr_open") < n + 2000:
        missing.append(f"fs.nr_open >= {n + 2000}")
    # The load client's handshakes in flight.
    if read_int("/proc/sys/net/core/somaxconn") < 256 and not sysctl("net.core.somaxconn", 256):
        missing.append("net.core.somaxconn >= 256")
    if missing:
        say(f"{n} subscribers need: {' '.join(missing)}")
        return None
    # Each source address can use the whole ephemeral range; half of it per address keeps the
    # kernel's port search short.
    return (n + ports // 2 - 1) // (ports // 2)


def raise_file_limit(wanted):
    """The target and the load client each need a descriptor per subscriber. Raising the hard limit
    takes CAP_SYS_RESOURCE; returns the soft limit in force afterwards."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, max(wanted, hard)))
        except (ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def loadavg():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                     prog="bench_fanout")
    kind = parser.add_mutually_exclusive_group()
    kind.add_argument("--quick", metavar="SUBSCRIBERSxRATE", help="one scenario, e.g. 1000x50")
    kind.add_argument("--search", metavar="SUBSCRIBERS", type=int, help="one max-rate search")
    kind.add_argument("--idle", metavar="SUBSCRIBERS", type=int,
                      help="memory per idle subscriber alone, for the server (and the baseline)")
    parser.add_argument("--targets", help='e.g. "server floor gather uws"')
    parser.add_argument("--modes", help='"text", "compressed" or both')
    parser.add_argument("--rounds", type=int, default=3, help="runs of each search and scenario (median reported)")
    parser.add_argument("--criteria", choices=("core", "latency"), default="core",
                        help="search limit besides delivery: target saturation (core) or p99 (latency)")
    parser.add_argument("--peer-uws", metavar="PATH", help="prebuilt peer relay binary (target uws)")
    parser.add_argument("--profile", action="store_true",
                        help="with --search: latency at BENCH_PROFILE_FRACTIONS of the server's max rate")
    parser.add_argument("--skip-build", action="store_true", default=env("BENCH_SKIP_BUILD", "0") == "1")
    args = parser.parse_args()
    if args.quick and not re.fullmatch(r"[0-9]+x[0-9.]+", args.quick):
        parser.error("--quick takes SUBSCRIBERSxEVENTS_PER_S, e.g. 1000x50")
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if args.profile and not args.search:
        parser.error("--profile goes with --search")
    return args


def main():
    args = parse_args()
    bench = Bench(args)
    kind = "quick" if args.quick else "search" if args.search else "idle" if args.idle else "full"
    if bench.peer_uws and not os.access(bench.peer_uws, os.X_OK):
        say(f"peer relay {bench.peer_uws} is not an executable file")
        return 2
    if args.targets:
        targets = args.targets.split()
        if "uws" in targets and not bench.peer_uws:
            say("target uws needs --peer-uws PATH (or BENCH_PEER_UWS)")
            return 2
        if "baseline" in targets and not os.access(bench.baseline_bin, os.X_OK):
            say("target baseline needs BENCH_BASELINE_BIN, an executable server binary")
            return 2
    elif kind == "quick":
        targets = ["server", "floor"]
    else:
        targets = ["server"] + (["uws"] if bench.peer_uws else []) + ["floor", "gather"]

    if not args.skip_build:
        os.environ.setdefault("CCACHE_BASEDIR", str(ROOT))
        subprocess.run(["cmake", "-S", ROOT, "-B", bench.build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DTARNWHEEL_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["ninja", "-C", bench.build_dir, "-j2", "tarnwheel-server", "tarnwheel-translator-sim",
                        "bench-fanout_load", "bench-reference_relay"], check=True, stdout=subprocess.DEVNULL)

    largest = {"quick": int(args.quick.split("x")[0]) if args.quick else 0, "search": args.search or 0,
               "idle": args.idle or 0,
               "full": max([10000, bench.many_subscribers])}[kind]
    wanted = largest + FILES_MARGIN
    limit = raise_file_limit(wanted)
    if limit < wanted:
        say(f"open-file limit {limit} (hard limit, not raisable here); {largest} subscribers need {wanted}: raise "
            f"it (ulimit -Hn {wanted}, as root with CAP_SYS_RESOURCE, or in /etc/security/limits.conf)")
        if kind != "full" or limit < 10000 + FILES_MARGIN:
            return 1
        bench.many_subscribers = limit - FILES_MARGIN
        say(f"the {bench.many_asked}-subscriber run uses {bench.many_subscribers} subscribers")

    # The commit measured, taken before the runs (a commit made meanwhile does not change the binaries).
    git = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    commit = git.stdout.strip() or "unknown"
    dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", "server", "core"],
                           capture_output=True, text=True).stdout.strip()
    if dirty:
        commit += " (server/ or core/ modified)"
    if os.environ.get("BENCH_SERVER_BIN"):
        commit += f"; server binary {os.environ['BENCH_SERVER_BIN']}"
    if "baseline" in targets:
        commit += f"; baseline binary {bench.baseline_bin}"
    load_start = loadavg()
    started_at = time.time()
    have_dict = bench.dict.is_file()
    if not have_dict:
        say(f"no dictionary at {bench.dict}; compressed runs skipped")

    def runnable(modes):
        return [m for m in modes if m != "compressed" or have_dict]

    try:
        if kind == "quick":
            n, rate = args.quick.split("x")
            for mode in runnable((args.modes or "text").split()):
                for rnd in range(1, args.rounds + 1):
                    for target in targets:
                        if target != "uws" or mode == "text":
                            bench.run_scenario(target, mode, int(n), number(rate), rnd=rnd)
        elif kind == "idle":
            for rnd in range(1, args.rounds + 1):
                for target in targets:
                    bench.run_idle(args.idle, target, rnd)
        elif kind == "search":
            modes = runnable((args.modes or "text").split())
            best = bench.searches(args.search, modes, targets)
            if args.profile:
                bench.profile(args.search, modes, targets, best)
        else:
            for n in bench.search_subscribers:
                bench.searches(n, ["text"], targets)
            scenario_targets = args.targets.split() if args.targets else ["server", "floor"]
            for n, rate in bench.scenarios:
                for mode in runnable((args.modes or "text compressed").split()):
                    for rnd in range(1, args.rounds + 1):
                        for target in scenario_targets:
                            if target != "uws" or mode == "text":
                                bench.run_scenario(target, mode, n, rate, rnd=rnd)
            if bench.idle_subscribers > 0:
                bench.run_idle(bench.idle_subscribers)
            if bench.many_subscribers > 0:
                bench.run_many(bench.many_subscribers, bench.many_rate)

        cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                   "unknown CPU")
        report = subprocess.run(
            [sys.executable, str(ROOT / "bench/fanout_report.py"), str(bench.results), "--commit", commit, "--cpu", cpu,
             "--load", load_start, loadavg(), "--minutes", str(math.ceil((time.time() - started_at) / 60)),
             "--scenario-window", f"{bench.warmup:g}", f"{bench.duration:g}", "--criteria", args.criteria],
            check=True, capture_output=True, text=True).stdout
        sys.stdout.write(report)
        if kind == "full":
            (ROOT / "bench/results-fanout.md").write_text(report)
        if os.environ.get("BENCH_KEEP_RESULTS"):
            shutil.copy(bench.results, os.environ["BENCH_KEEP_RESULTS"])
    except Failure as e:
        say(str(e))
        return 1
    finally:
        bench.cleanup()
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main())
