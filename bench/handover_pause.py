#!/usr/bin/env python3
"""Hand-over pause: how long subscribers go without events while the server upgrades in place.

  bench/handover_pause.py                     1,000 and 10,000 subscribers, 3 rounds each, table on stdout
  bench/handover_pause.py --scenarios 1000:50 --rounds 1
  bench/handover_pause.py --write             also writes bench/results-handover.md

Each round starts the translator simulator (paused until every subscriber is connected), the
server (Release build, default configuration apart from ports, paths, JSON logs and
max_subscribers; no history) pinned to core 0, and the load client (bench-fanout_load
--gap-report) with N unfiltered text subscribers, plus a second one with a few compressed
subscribers, on core 1. Events flow at the scenario's rate; a few seconds into the load client's
window the driver sends SIGHUP to the server's PID. Once the new process logs "hand-over done",
the driver gives the load clients an instant the server was surely paused at (the new process's
"tarnwheel-server starting" line: after the old one stopped sending, before the new one
resumed). Each subscriber reports the gap between the arrivals around that instant (kernel
receive stamps) and the other gaps of its window.

Per round: the gap around the hand-over (median and max over subscribers), the same gap counted
from the old process's "hand-over begun" line to each subscriber's first arrival after it (the
pause without the stream's own spacing before it), the usual gaps (median over subscribers of
each one's median and largest other gap), the server's own pause_ms, subscribers lost, and whether
the PID stayed the same and /health answers 200 after. The table gives the median of the rounds.

Environment: BUILD_DIR (build/bench), BENCH_SERVER_BIN, BENCH_DICT, BENCH_HANDOVER_PORT (first TCP
port, 19380).
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time
from datetime import datetime, timezone
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from fanout_bench import Bench, Failure, ROOT, loadavg, raise_file_limit  # noqa: E402

PARSED_SUBSCRIBERS = 100  # the load client parses this many subscribers and counts the others' bytes
COMPRESSED_SUBSCRIBERS = 10
WARMUP_S = 2
HANGUP_AFTER_S = 3        # into the window
WINDOW_S = 10
HANDOVER_TIMEOUT_S = 20   # from SIGHUP to "hand-over done"
FILES_MARGIN = 1000
TARGET_PAUSE_MS = 250     # at 10,000 subscribers
DEFAULT_SCENARIOS = "1000:50 10000:5"


def say(text):
    print(f"handover_pause: {text}", file=sys.stderr, flush=True)


def log_time_us(stamp):
    """A log line's timestamp (UTC, microseconds) as wall-clock microseconds."""
    moment = datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
    return round(moment.timestamp() * 1_000_000)


def log_lines(path):
    lines = []
    for text in path.read_text().splitlines():
        try:
            lines.append(json.loads(text))
        except ValueError:
            continue  # a line of standard error that is not a log line
    return lines


class HandoverBench(Bench):
    def __init__(self, args):
        super().__init__(argparse.Namespace(peer_uws=None, rounds=args.rounds))
        self.next_port = int(os.environ.get("BENCH_HANDOVER_PORT", "19380"))

    def start_server(self, ws_port, metrics_port):
        config = self.work / "server.toml"
        config.write_text(f"""[logging]
level = "info"
format = "json"

[server]
ipc_socket_path = "{self.socket}"
ws_bind = "127.0.0.1:{ws_port}"
max_subscribers = 1000000

[server.metrics]
bind = "127.0.0.1:{metrics_port}"
""")
        self.target = self.spawn(self.relay_core + [self.server_bin, "--config", str(config)], self.work / "target.log")

    def start_load(self, name, port, subscribers, path, extra=()):
        log = self.work / f"{name}.log"
        out = open(self.work / f"{name}.json", "w")
        proc = self.spawn(self.client_core + [
            self.load_bin, "--port", str(port), "--path", path, "--connections", str(subscribers),
            "--warmup", str(WARMUP_S), "--duration", str(WINDOW_S), "--connect-timeout", "120",
            "--gap-report", *extra], log, stdout=out, stdin=subprocess.PIPE, text=True)
        out.close()
        return proc, log

    def wait_connected(self, proc, log, timeout=150):
        deadline = time.monotonic() + timeout
        while "subscribers connected" not in log.read_text():
            if proc.poll() is not None or time.monotonic() > deadline:
                raise Failure(f"load client did not connect\n{log.read_text()}")
            time.sleep(0.05)

    def wait_handover(self, log):
        """The old process's "hand-over begun", the new one's "starting" and "hand-over done"."""
        deadline = time.monotonic() + HANDOVER_TIMEOUT_S
        while time.monotonic() < deadline:
            lines = log_lines(log)
            begun = [x for x in lines if x["fields"]["message"] == "hand-over begun"]
            starting = [x for x in lines if x["fields"]["message"] == "tarnwheel-server starting"]
            done = [x for x in lines if x["fields"]["message"] == "hand-over done"]
            refused = [x for x in lines if x["fields"]["message"] in ("hand-over refused", "hand-over failed")]
            if refused:
                raise Failure(f"hand-over not made: {refused[0]}")
            if begun and len(starting) >= 2 and done:
                return begun[0], starting[1], done[0]
            if self.target.poll() is not None:
                break
            time.sleep(0.05)
        raise Failure(f"no hand-over within {HANDOVER_TIMEOUT_S} s\n{log.read_text()[-3000:]}")

    def run_round(self, subscribers, rate, compressed):
        ws_port, metrics_port = self.ports()
        self.start_simulator_paused(rate)
        self.start_server(ws_port, metrics_port)
        self.wait_health(ws_port, "200")
        pid = self.target.pid
        parse_every = max(1, subscribers // PARSED_SUBSCRIBERS)
        loads = [self.start_load("text", ws_port, subscribers, "/subscribe",
                                 ["--parse-every", str(parse_every), "--watch-pid", str(pid),
                                  "--simulator-pid", str(self.sim.pid)])]
        self.wait_connected(*loads[0])
        if compressed:
            loads.append(self.start_load("compressed", ws_port, compressed, "/subscribe?compress=true",
                                         ["--dict", str(self.dict)]))
            self.wait_connected(*loads[1])
        os.kill(self.sim.pid, signal.SIGCONT)
        # The window of the load client started last opens WARMUP_S after it connected.
        time.sleep(WARMUP_S + HANGUP_AFTER_S)
        os.kill(pid, signal.SIGHUP)
        hangup_us = time.time_ns() // 1000
        instant_us = 0  # none, when the hand-over did not happen: the load clients still end
        try:
            begun, starting, done = self.wait_handover(self.work / "target.log")
            instant_us = log_time_us(starting["timestamp"])
        finally:
            for proc, _ in loads:
                proc.stdin.write(f"{instant_us}\n")
                proc.stdin.close()
        rows = []
        for proc, log in loads:
            if proc.wait() != 0:
                raise Failure(f"load client failed\n{log.read_text()}")
            self.stop(proc)
            name = Path(log).stem
            rows.append(json.loads((self.work / f"{name}.json").read_text()))
        same_pid = self.target.poll() is None and self.target.pid == pid
        healthy = True
        try:
            self.wait_health(ws_port, "200")
        except Failure:
            healthy = False
        self.stop(self.target)
        self.stop(self.sim)
        return summarize(rows, begun, starting, done, hangup_us, subscribers, compressed, same_pid and healthy)


def summarize(rows, begun, starting, done, hangup_us, subscribers, compressed, alive):
    begun_us = log_time_us(begun["timestamp"])
    starting_us, done_us = log_time_us(starting["timestamp"]), log_time_us(done["timestamp"])
    spanning, resumed, other_max, other_median = [], [], [], []
    no_resume = 0
    for r in rows:
        for gap, at, top, mid in zip(r["gap_spanning_us"], r["gap_resumed_at_us"], r["gap_other_max_us"],
                                     r["gap_other_median_us"]):
            if gap < 0:
                no_resume += 1
                continue
            spanning.append(gap / 1000)
            resumed.append((at - begun_us) / 1000)
            other_max.append(top / 1000)
            other_median.append(mid / 1000)
    lost = sum(r["close_frames"] + r["eofs"] + r["read_errors"] + r["protocol_errors"] + r["connections"]
               - r["open_at_end"] for r in rows)
    connected = sum(r["open_at_start"] for r in rows)
    return {
        "subscribers": subscribers, "compressed": compressed, "connected": connected,
        "kept": done["fields"]["subscribers"], "server_pause_ms": done["fields"]["pause_ms"],
        "checks_ms": (begun_us - hangup_us) / 1000,
        # Where the pause goes: the old process up to its exec, the new one up to taking over.
        "old_side_ms": (starting_us - begun_us) / 1000, "new_side_ms": (done_us - starting_us) / 1000,
        "gap_median_ms": statistics.median(spanning) if spanning else None,
        "gap_max_ms": max(spanning) if spanning else None,
        "resume_median_ms": statistics.median(resumed) if resumed else None,
        "resume_max_ms": max(resumed) if resumed else None,
        "usual_median_ms": statistics.median(other_median) if other_median else None,
        "usual_max_ms": statistics.median(other_max) if other_max else None,
        "no_resume": no_resume, "lost": lost, "alive": alive,
        "unstamped": sum(r["unstamped_arrivals"] for r in rows),
        # Events a text subscriber received per second over the window, the pause included.
        "delivered_per_s": rows[0]["messages"] / rows[0]["window_s"] / max(1, rows[0]["open_at_start"]),
        "client_cpu_pct": rows[0]["client_cpu_pct"], "server_cpu_pct": rows[0].get("server_cpu_pct"),
    }


def fmt(value, digits=0):
    return "—" if value is None else f"{value:,.{digits}f}"


def note(row):
    return (f"gap around hand-over median {fmt(row['gap_median_ms'])} ms, max {fmt(row['gap_max_ms'])} ms; "
            f"from 'begun' median {fmt(row['resume_median_ms'])} ms, max {fmt(row['resume_max_ms'])} ms; "
            f"usual gap median {fmt(row['usual_median_ms'], 1)} ms (largest {fmt(row['usual_max_ms'])} ms), "
            f"{fmt(row['delivered_per_s'], 1)} events/s per subscriber; "
            f"server pause_ms {row['server_pause_ms']} (begun to new process's start {fmt(row['old_side_ms'])} ms, "
            f"start to done {fmt(row['new_side_ms'])} ms); kept {row['kept']}/{row['connected']}; "
            f"lost {row['lost']}, not resumed {row['no_resume']}; same PID and healthy: {row['alive']}; "
            f"checks {fmt(row['checks_ms'])} ms; arrivals without a kernel stamp {row['unstamped']}; client CPU {row['client_cpu_pct']}%, server CPU "
            f"{row['server_cpu_pct']}%")


def report(results, rates, commit, load_start, load_end, rounds):
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
               "unknown CPU")

    def med(rows, key):
        values = [r[key] for r in rows if r[key] is not None]
        return statistics.median(values) if values else None

    def each(rows, key):
        return ", ".join(fmt(r[key]) for r in rows)

    out = [
        "# Hand-over pause results",
        "",
        f"{time.strftime('%Y-%m-%d')}; commit {commit}; {os.cpu_count()} vCPU ({cpu}); server on core 0, load "
        f"clients and simulator on core 1; loopback only. Load average before {load_start}, after {load_end}: "
        "the machine is shared, and single runs swing by ±50%, so the table gives the median of the rounds "
        "(each round's value in brackets).",
        "",
        "| subscribers (text + compressed) | events/s | rounds | gap around the hand-over, median / max over "
        "subscribers, ms | from \"hand-over begun\" to first event, median / max, ms | usual gap, median "
        "(largest), ms | server pause_ms | old process to exec / new process to \"done\", ms | kept | "
        "connections lost | same PID, healthy |",
        "|---|---:|---:|---|---|---|---:|---|---:|---:|---|",
    ]
    for (n, compressed), rows in results.items():
        out.append(
            f"| {n:,} + {compressed} | {rates[n]:g} | {len(rows)} | "
            f"{fmt(med(rows, 'gap_median_ms'))} / {fmt(med(rows, 'gap_max_ms'))} "
            f"[{each(rows, 'gap_median_ms')} / {each(rows, 'gap_max_ms')}] | "
            f"{fmt(med(rows, 'resume_median_ms'))} / {fmt(med(rows, 'resume_max_ms'))} "
            f"[{each(rows, 'resume_median_ms')} / {each(rows, 'resume_max_ms')}] | "
            f"{fmt(med(rows, 'usual_median_ms'), 1)} ({fmt(med(rows, 'usual_max_ms'))}) | "
            f"{fmt(med(rows, 'server_pause_ms'))} [{each(rows, 'server_pause_ms')}] | "
            f"{fmt(med(rows, 'old_side_ms'))} / {fmt(med(rows, 'new_side_ms'))} | "
            f"{fmt(med(rows, 'kept'))} | {sum(r['lost'] + r['no_resume'] for r in rows)} | "
            f"{'yes' if all(r['alive'] for r in rows) else 'NO'} |")
    out += [
        "",
        f"Target: a pause of at most {TARGET_PAUSE_MS} ms at 10,000 subscribers.",
        "",
    ]
    return "\n".join(out)


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scenarios", default=DEFAULT_SCENARIOS,
                        help=f"SUBSCRIBERS:EVENTS_PER_S list (default \"{DEFAULT_SCENARIOS}\")")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--compressed", type=int, default=COMPRESSED_SUBSCRIBERS,
                        help="compressed subscribers beside the text ones (0: none)")
    parser.add_argument("--write", action="store_true", help="also write bench/results-handover.md")
    parser.add_argument("--skip-build", action="store_true")
    return parser.parse_args()


def main():
    args = parse_args()
    scenarios = [(int(s.split(":")[0]), float(s.split(":")[1])) for s in args.scenarios.split()]
    bench = HandoverBench(args)
    if not args.skip_build:
        os.environ.setdefault("CCACHE_BASEDIR", str(ROOT))
        subprocess.run(["cmake", "-S", ROOT, "-B", bench.build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DTARNWHEEL_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["ninja", "-C", bench.build_dir, "-j2", "tarnwheel-server", "tarnwheel-translator-sim",
                        "bench-fanout_load"], check=True, stdout=subprocess.DEVNULL)
    wanted = max(n for n, _ in scenarios) + args.compressed + FILES_MARGIN
    if raise_file_limit(wanted) < wanted:
        say(f"open-file limit below {wanted}; raise it (ulimit -Hn {wanted})")
        return 1
    compressed = args.compressed if bench.dict.is_file() else 0
    git = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    commit = git.stdout.strip() or "unknown"
    if subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", "server", "core"],
                      capture_output=True, text=True).stdout.strip():
        commit += " (server/ or core/ modified)"
    load_start = loadavg()
    results = {}
    try:
        for rnd in range(1, args.rounds + 1):
            for n, rate in scenarios:
                say(f"{n} subscribers + {compressed} compressed, {rate:g} events/s, round {rnd}")
                row = bench.run_round(n, rate, compressed)
                say("  " + note(row))
                results.setdefault((n, compressed), []).append(row)
    except Failure as e:
        say(str(e))
        return 1
    finally:
        bench.cleanup()
    text = report(results, {n: rate for n, rate in scenarios}, commit, load_start, loadavg(), args.rounds)
    sys.stdout.write(text)
    if args.write:
        (ROOT / "bench/results-handover.md").write_text(text)
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main())
