#!/usr/bin/env python3
"""Markdown report of a fan-out benchmark run (bench/fanout_bench.py).

Input: one JSON line per run, the load client's summary tagged with `part` (search, scenario,
profile, idle or many), `target`, `mode`, `subscribers`, `rate` (events/s), `round` and, for search
steps, `offered` (messages/s), `step` and `verdict`; for profile runs `fraction` and `offered`.
A search or scenario run in several rounds is reported as the median over its rounds.
"""
import argparse
import json
import statistics
from collections import defaultdict

TARGET_ORDER = ("server", "baseline", "uws", "floor", "gather")
PEERS = ("baseline", "uws", "floor", "gather")


def closed(r):
    return r["close_frames"] + r["eofs"] + r["read_errors"] + r["protocol_errors"]


def ms(r):
    return f"{r['p50_ms']:.2f} / {r['p99_ms']:.2f}"


def busy(r, who):
    return f"{r.get(who + '_cpu_pct', 0):.0f} / {r.get(who + '_busy_pct', 0):.0f}"


def load_side(r):
    """The load client's CPU / busy %, and the simulator's CPU on the same core when measured."""
    sim = r.get("simulator_cpu_pct")
    return busy(r, "client") + (f" (sim {sim:.0f})" if sim is not None else "")


def ratio(a, b):
    return f"{a / b:.2f}×" if a and b else "—"


def verdict(ok):
    return "PASS" if ok else "FAIL"


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def median_row(rows, key):
    """The row whose `key` is the median (the lower middle one for an even count)."""
    rows = sorted(rows, key=key)
    return rows[(len(rows) - 1) // 2]


def rounds(rows):
    by_round = defaultdict(list)
    for r in rows:
        by_round[r.get("round", 1)].append(r)
    return [by_round[k] for k in sorted(by_round)]


def targets_in(rows):
    present = {r["target"] for r in rows}
    return [t for t in TARGET_ORDER if t in present]


def search_summary(steps):
    """The best passing step and the lowest failing step of one search. Where the search confirmed
    its best pass over a longer window, only a confirmation counts as the best."""
    confirmed = [s for s in steps if s.get("confirm")]
    passes = [s for s in confirmed or steps if s["verdict"] == "pass"]
    fails = [s for s in steps if s["verdict"] != "pass"]
    best = max(passes, key=lambda s: s["offered"]) if passes else None
    limit = min(fails, key=lambda s: s["offered"]) if fails else None
    return best, limit


def print_search(rows, criteria, scenario_window):
    searches = defaultdict(list)
    for r in rows:
        searches[(r["subscribers"], r["mode"], r["target"])].append(r)
    if not searches:
        return
    targets = targets_in(rows)
    limit_text = ("p99 ≤ 100 ms (≤ 250 ms from 5,000 subscribers)" if criteria == "latency" else
                  "target busy (on the CPU or runnable and waiting for it) < 95% of the window")
    print("## Max sustained rate\n")
    print("Delivered messages/s at the highest offered rate that passed: delivery ≥ 99% of offered, no "
          f"subscriber lost and {limit_text}, however busy the load client was (a busy client can only make a "
          "target look worse). Each step is a fresh run (1 s warm-up, 2.5–8 s window); the offered rate grows ×1.5 per step, then "
          "two bisection steps (about 10% resolution). The best pass is then confirmed over a scenario's warm-up and "
          f"window ({scenario_window[0]} + {scenario_window[1]} s), stepping down by the resolution while it fails: the "
          "max is the highest rate carried for the whole long window. With several rounds, each round searches every target in "
          "turn; the table gives the median over the rounds (the rounds' values in brackets) and the ratios of the "
          "medians. On a shared machine the target gets only part of its core, so the rate it sustains falls with "
          "the load: \"per core\" is the delivered rate divided by the share of a core the target used "
          "(10⁶ / CPU µs per message).\n")
    peers = [t for t in targets if t != "server"]
    ratio_heads = "".join(f" | server / {p}" for p in peers) if "server" in targets else ""
    print(f"| subscribers | mode | {' | '.join(targets)}{ratio_heads} | per core: {' / '.join(targets)} |")
    print("|---:|---|" + "---:|" * (len(targets) + (len(peers) if 'server' in targets else 0)) + "---|")
    chosen = {}  # the step reported for each search: the best pass of the median round
    for subscribers, mode in sorted({(k[0], k[1]) for k in searches}):
        got, cells, per_core = {}, [], []
        for t in targets:
            key = (subscribers, mode, t)
            if key not in searches:
                got[t] = None
                cells.append("—")
                per_core.append("—")
                continue
            bests = [search_summary(steps)[0] for steps in rounds(searches[key])]
            values = [b["messages_per_s"] if b else 0 for b in bests]
            got[t] = median(values) or None
            passed = [b for b in bests if b]
            chosen[key] = median_row(passed, lambda b: b["messages_per_s"]) if passed else None
            spread = f" ({' / '.join(f'{v / 1e6:.2f} M' for v in values)})" if len(values) > 1 else ""
            cells.append(f"{got[t]:,.0f}{spread}" if got[t] else "none passed")
            b = chosen[key]
            per_core.append(f"{1e6 / b['server_cpu_us_per_message']:,.0f}" if b and b.get("server_cpu_us_per_message")
                            else "—")
        ratios = "".join(f" | {ratio(got['server'], got[p])}" for p in peers) if "server" in targets else ""
        print(f"| {subscribers:,} | {mode} | {' | '.join(cells)}{ratios} | {' / '.join(per_core)} |")

    print("\n| target | mode | subscribers | round | max sustained msg/s | at offered | CPU µs/msg | target CPU / busy % "
          "| p50 / p99 ms | client CPU / busy % (simulator CPU %) | next step failed at | because | steps | load average |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---|")
    for key in sorted(searches, key=lambda k: (k[0], k[1], TARGET_ORDER.index(k[2]))):
        subscribers, mode, target = key
        for steps in rounds(searches[key]):
            b, limit = search_summary(steps)
            head = f"| {target} | {mode} | {subscribers:,} | {steps[0].get('round', 1)} "
            if b:
                head += (f"| {b['messages_per_s']:,.0f} | {b['offered']:,.0f} "
                         f"| {b.get('server_cpu_us_per_message', 0):.3f} "
                         f"| {busy(b, 'server')} | {ms(b)} | {load_side(b)} ")
            else:
                head += "| none passed | | | | | "
            if limit:
                head += f"| {limit['offered']:,.0f} | {limit['verdict']} "
            else:
                head += "| none failed | "
            loads = sorted(float(r["load"].split()[0]) for r in steps if "load" in r)
            load = f"{loads[0]:.1f}–{loads[-1]:.1f}" if loads else "—"
            print(head + f"| {len(steps)} | {load} |")
    print()


def group_medians(rows, keys):
    """Rows grouped by `keys`, each group reduced to its median row by delivered rate, with the
    medians of the measured figures and the number of rounds."""
    groups = defaultdict(list)
    for r in rows:
        groups[tuple(r[k] for k in keys)].append(r)
    out = []
    for group in groups.values():
        m = dict(median_row(group, lambda r: r["messages_per_s"]))
        for k in ("messages_per_s", "server_cpu_us_per_message", "server_cpu_pct", "server_busy_pct", "p50_ms",
                  "p99_ms", "client_cpu_pct", "client_busy_pct", "payload_bytes_per_message"):
            m[k] = median([r.get(k) for r in group]) or 0
        if all("simulator_cpu_pct" in r for r in group):
            m["simulator_cpu_pct"] = median([r["simulator_cpu_pct"] for r in group])
        m["rounds"] = len(group)
        m["closed_total"] = sum(closed(r) for r in group)
        m["p99_each"] = [r["p99_ms"] for r in group]
        loads = sorted(float(r["load"].split()[0]) for r in group if "load" in r)
        m["load_range"] = f"{loads[0]:.1f}–{loads[-1]:.1f}" if loads else "—"
        out.append(m)
    return out


def print_profile(rows):
    if not rows:
        return
    print("## Latency under load\n")
    print("Each target at fractions of the server's max sustained rate (the median of its search above), "
          "medians over the rounds (p99 of each round in brackets).\n")
    print("| subscribers | mode | fraction of server max | offered msg/s | target | delivered msg/s | p50 / p99 ms "
          "| p99 each round | target CPU / busy % | client CPU / busy % (simulator CPU %) | closed by target | load average |")
    print("|---:|---|---:|---:|---|---:|---:|---|---:|---:|---:|---|")
    for m in sorted(group_medians(rows, ("subscribers", "mode", "fraction", "target")),
                    key=lambda m: (m["subscribers"], m["mode"], m["fraction"], TARGET_ORDER.index(m["target"]))):
        print(f"| {m['subscribers']:,} | {m['mode']} | {m['fraction']:.0%} | {m['offered']:,.0f} | {m['target']} "
              f"| {m['messages_per_s']:,.0f} | {ms(m)} | {' / '.join(f'{p:.1f}' for p in m['p99_each'])} "
              f"| {busy(m, 'server')} | {load_side(m)} | {m['closed_total']:,} | {m['load_range']} |")
    print()


def print_scenarios(rows):
    if not rows:
        return
    print("## Fixed rates\n")
    print("| target | mode | subscribers × events/s | offered msg/s | delivered msg/s | CPU µs/msg | target CPU / busy % "
          "| p50 / p99 ms | payload B/msg | connected | closed by target | client CPU / busy % (simulator CPU %) |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        print(f"| {r['target']} | {r['mode']} | {r['subscribers']:,} × {r['rate']:,} "
              f"| {r['subscribers'] * r['rate']:,.0f} | {r['messages_per_s']:,.0f} "
              f"| {r.get('server_cpu_us_per_message', 0):.3f} | {busy(r, 'server')} | {ms(r)} "
              f"| {r['payload_bytes_per_message']:.1f} | {r['open_at_start']:,} | {r['closed_total']:,} "
              f"| {load_side(r)} |")
    if any(r["rounds"] > 1 for r in rows):
        print("\nMedians over the rounds (closed by target: the sum).")
    print()


def print_memory(idle, many):
    if not idle and not many:
        return
    print("## Memory\n")
    print("| run | connected / asked | server RSS before → with subscribers | per subscriber | offered msg/s "
          "| delivered msg/s | messages per subscriber (min–max) | CPU µs/msg | p50 / p99 ms | closed by server |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in idle:
        per = (r["server_rss_kib_start"] - r["server_rss_kib_baseline"]) / max(r["open_at_start"], 1)
        print(f"| idle, no translator ({r['target']}, round {r.get('round', 1)}) | {r['open_at_start']:,} / {r['connections']:,} "
              f"| {r['server_rss_kib_baseline']:,} → {r['server_rss_kib_start']:,} KiB | {per:.2f} KiB "
              f"| 0 | — | — | — | — | {closed(r):,} |")
    for r in many:
        per = (r["server_rss_kib_end"] - r["server_rss_kib_baseline"]) / max(r["open_at_start"], 1)
        print(f"| {r['rate']:g} events/s, {r['source_addresses']} source addresses "
              f"| {r['open_at_start']:,} / {r['connections']:,} "
              f"| {r['server_rss_kib_baseline']:,} → {r['server_rss_kib_end']:,} KiB | {per:.2f} KiB "
              f"| {r['subscribers'] * r['rate']:,.0f} | {r['messages_per_s']:,.0f} "
              f"| {r['min_messages_per_connection']}–{r['max_messages_per_connection']} "
              f"| {r.get('server_cpu_us_per_message', 0):.3f} | {ms(r)} | {closed(r):,} |")
    for r in many:
        if r["asked"] > r["subscribers"]:
            print(f"\n{r['asked']:,} subscribers were asked for; the open-file limit ({r['file_limit']:,}, a hard limit "
                  f"this run could not raise) allowed {r['subscribers']:,} per process.")
    print("\nRSS with subscribers: at the start of the window for the idle run, at its end for the other. "
          "Messages per subscriber: counted in the window, over the subscribers open when it began.\n")


def print_targets(scenarios, idle):
    def find(target, mode, subscribers, rate):
        for r in scenarios:
            if (r["target"], r["mode"], r["subscribers"], r["rate"]) == (target, mode, subscribers, rate):
                return r
        return None

    lines = []
    keys = sorted({(r["subscribers"], r["rate"]) for r in scenarios})
    for subscribers, rate in keys:
        for mode in ("text", "compressed"):
            server = find("server", mode, subscribers, rate)
            for peer in PEERS:
                other = find(peer, mode, subscribers, rate)
                if server and other and other.get("server_cpu_us_per_message"):
                    x = server["server_cpu_us_per_message"] / other["server_cpu_us_per_message"]
                    lines.append(f"| CPU per message, server / {peer}, {mode}, {subscribers:,} × {rate:,} | {x:.2f}× "
                                 f"({server['server_cpu_us_per_message']:.2f} / {other['server_cpu_us_per_message']:.2f} µs) "
                                 f"| {verdict(x <= 1.5) if peer == 'floor' else '—'} |")
    for subscribers, rate in keys:
        text, compressed = find("server", "text", subscribers, rate), find("server", "compressed", subscribers, rate)
        if text and compressed and text.get("server_cpu_us_per_message"):
            x = compressed["server_cpu_us_per_message"] / text["server_cpu_us_per_message"]
            lines.append(f"| server: compressed CPU per message ≤ 1.2× text, {subscribers:,} × {rate:,} | {x:.2f}× "
                         f"| {verdict(x <= 1.2)} |")
    for r in (r for r in idle if r["target"] == "server"):
        per = (r["server_rss_kib_start"] - r["server_rss_kib_baseline"]) / max(r["open_at_start"], 1)
        lines.append(f"| memory per idle subscriber ≤ 16 KiB at {r['open_at_start']:,} subscribers | {per:.2f} KiB "
                     f"| {verdict(per <= 16 and r['open_at_start'] == r['connections'])} |")
    served = [r for r in scenarios if r["target"] == "server"]
    sums = {m: [sum(r[k] for r in served if r["mode"] == m) for k in ("payload_bytes", "messages")]
            for m in ("text", "compressed")}
    if sums["text"][1] and sums["compressed"][1]:
        text_b, zst_b = sums["text"][0] / sums["text"][1], sums["compressed"][0] / sums["compressed"][1]
        lines.append(f"| compressed / JSON bytes ≤ 0.40 (simulator corpus) | {zst_b / text_b:.3f} "
                     f"({zst_b:.1f} / {text_b:.1f} B per message) | {verdict(zst_b / text_b <= 0.40)} |")
    if lines:
        print("## Targets\n")
        print("| target | measured | verdict |")
        print("|---|---|---|")
        print("\n".join(lines))
        print()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("results")
    parser.add_argument("--commit", required=True)
    parser.add_argument("--cpu", required=True)
    parser.add_argument("--load", nargs=2, required=True, metavar=("BEFORE", "AFTER"))
    parser.add_argument("--minutes", type=int, required=True)
    parser.add_argument("--scenario-window", nargs=2, required=True, metavar=("WARMUP", "DURATION"))
    parser.add_argument("--criteria", choices=("core", "latency"), default="core")
    args = parser.parse_args()

    rows = [json.loads(line) for line in open(args.results) if line.strip()]
    parts = defaultdict(list)
    for r in rows:
        parts[r["part"]].append(r)

    print("# Fan-out benchmark results\n")
    print(f"Commit {args.commit}; {args.cpu}; target on core 0, load client and simulator on core 1; loopback "
          f"only; {args.minutes} min in all. Load average before {args.load[0]}, after {args.load[1]}: the "
          "machine may have been shared, so compare targets measured in the same run (the ratios), not runs.\n")
    print("Targets: server = tarnwheel-server (`per_subscriber_buffer = 4096`); floor = reference relay, one "
          "`send` per message; gather = reference relay, one `sendmsg` of all pending frames per subscriber "
          "per turn (the upper bound)"
          + ("; uws = peer relay on a pub/sub library (bench/peers/uws_relay.cpp, built outside this repository)"
             if any(r["target"] == "uws" for r in rows) else "")
          + ("; baseline = tarnwheel-server built from another commit and configured as server is (its binary is named "
             "after the commit above)" if any(r["target"] == "baseline" for r in rows) else "") + ".\n")
    print_search(parts["search"], args.criteria, args.scenario_window)
    print_profile(parts["profile"])
    scenarios = group_medians(parts["scenario"], ("target", "mode", "subscribers", "rate"))
    scenarios.sort(key=lambda m: (m["subscribers"], m["rate"], m["mode"] != "text", TARGET_ORDER.index(m["target"])))
    print_scenarios(scenarios)
    if parts["scenario"]:
        print(f"Fixed rates: {args.scenario_window[0]} s warm-up, {args.scenario_window[1]} s window.\n")
    print_memory(parts["idle"], parts["many"])
    print_targets(scenarios, parts["idle"])

    print("CPU µs/msg: the target's user+system CPU time over the window divided by the messages the load client "
          "received in it (from 1,000 subscribers on, the client parses 100 of them and counts the others' bytes, "
          "bench/README.md). Latency: receive wall-clock time minus the event's time_us, for a sample of "
          "the messages: one in 16, and from 1,000 subscribers one parsed message in 16 / K (a compressed one "
          "decompressed for it). Closed by target: connections it ended (Close frame or reset) from connect "
          "to the end of the window. Busy %: on the CPU or runnable and waiting for it (scheduler statistics, all "
          "threads); busy well above CPU means something else shared the core. Load average: the machine's 1-minute "
          "load at the end of the runs (lowest–highest). A search step that failed with the client at 85% CPU or "
          "more names it as a possible cause: the load client, not the target, may then have limited the run. The simulator shares the "
          "client's core; its CPU is given beside the client's, and is not a criterion.")
    problems = [r for r in rows if any(r[k] for k in ("connect_errors", "handshake_errors", "protocol_errors",
                                                       "decompress_errors", "time_us_missing", "read_errors"))]
    for r in problems:
        print(f"\nErrors in {r['part']} {r['target']} {r['mode']} {r['subscribers']} × {r['rate']}: "
              + ", ".join(f"{k}={r[k]}" for k in ("connect_errors", "handshake_errors", "protocol_errors",
                                                  "decompress_errors", "time_us_missing", "read_errors") if r[k]))


if __name__ == "__main__":
    main()
