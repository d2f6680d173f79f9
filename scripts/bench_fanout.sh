#!/usr/bin/env bash
# Fan-out benchmark: tarnwheel-server against the single-threaded reference relay, same load.
#
# Each run starts the translator simulator, the relay under test pinned to core 0 and the
# subscriber load client pinned to core 1 (the simulator shares core 1), all on loopback.
# Events start flowing once every subscriber is connected; the load client then warms up and
# samples the relay's CPU time and RSS at the edges of its measurement window.
# Afterwards the server's memory per idle subscriber is measured with no events flowing.
# Results: a Markdown table on stdout and in bench/results-fanout.md.
#
# Environment: BUILD_DIR (default /tmp/build-bench), BENCH_SKIP_BUILD=1, BENCH_DURATION (s, 10),
# BENCH_WARMUP (s, 3), BENCH_TARGETS ("server relay"), BENCH_SCENARIOS (subscribers:events per
# second, see below), BENCH_IDLE_SUBSCRIBERS (10000; 0 skips),
# BENCH_PORT (first TCP port used, 19180), BENCH_DICT (dict/tarnwheel.dict).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-/tmp/build-bench}
duration=${BENCH_DURATION:-10}
warmup=${BENCH_WARMUP:-3}
connect_timeout=30
targets=${BENCH_TARGETS:-"server relay"}
# The first three offer 2-5 million messages/s, beyond what one core can send; the last three offer
# 50,000 messages/s, so latency is also seen below saturation.
scenarios=${BENCH_SCENARIOS:-"100:20000 1000:2000 10000:500 100:500 1000:50 10000:5"}
idle_subscribers=${BENCH_IDLE_SUBSCRIBERS:-10000}
next_port=${BENCH_PORT:-19180}
dict=${BENCH_DICT:-$root/dict/tarnwheel.dict}
results_md=$root/bench/results-fanout.md

server_bin=$build_dir/server/tarnwheel-server
sim_bin=$build_dir/tools/tarnwheel-translator-sim
load_bin=$build_dir/bench/bench-fanout_load
relay_bin=$build_dir/bench/bench-reference_relay

if [[ "${BENCH_SKIP_BUILD:-0}" != 1 ]]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWHEEL_BENCH=ON >/dev/null
  ninja -C "$build_dir" -j2 tarnwheel-server tarnwheel-translator-sim bench-fanout_load bench-reference_relay >/dev/null
fi

# 10,000 subscribers need 10,000 descriptors in the relay and in the load client.
ulimit -n "$(ulimit -Hn)"
if (($(ulimit -n) < 12000)); then
  echo "bench_fanout: open-file limit $(ulimit -n) is too low for 10,000 subscribers" >&2
  exit 1
fi
if (($(nproc) >= 2)); then
  relay_core=(taskset -c 0)
  client_core=(taskset -c 1)
else
  echo "bench_fanout: fewer than 2 processors; running unpinned" >&2
  relay_core=()
  client_core=()
fi

work=$(mktemp -d /tmp/tarnwheel-bench.XXXXXX)
socket=$work/translator.sock
results=$work/results.jsonl
started=()

# Stops one process this script started (SIGINT, then SIGKILL after 5 s) and forgets its PID,
# so a PID reused later is never signalled.
stop_pid() {
  local pid=$1 kept=() p
  if kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null || true
    kill -CONT "$pid" 2>/dev/null || true  # a paused simulator handles the SIGINT only once resumed
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  for p in "${started[@]}"; do [[ $p == "$pid" ]] || kept+=("$p"); done
  started=("${kept[@]}")
}

cleanup() {
  while ((${#started[@]})); do stop_pid "${started[0]}"; done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the simulator and stops it (SIGSTOP) once it listens: the relay's connection then waits
# in the listen backlog and the simulator's pacing, which starts when it accepts, begins only
# when resume_simulator lets it go, after every subscriber has connected.
start_simulator_paused() {  # rate
  rm -f "$socket"
  "${client_core[@]}" "$sim_bin" serve --socket "$socket" --rate "$1" --seed 1 >"$work/sim.log" 2>&1 &
  sim_pid=$!
  started+=("$sim_pid")
  for _ in $(seq 100); do
    if grep -q "listening" "$work/sim.log"; then
      kill -STOP "$sim_pid"
      return 0
    fi
    sleep 0.05
  done
  echo "bench_fanout: simulator did not start listening on $socket" >&2
  cat "$work/sim.log" >&2
  exit 1
}

resume_simulator() {
  kill -CONT "$sim_pid"
}

start_target() {  # target mode ws_port metrics_port
  local target=$1 mode=$2
  if [[ $target == server ]]; then
    cat >"$work/server.toml" <<EOF
[logging]
level = "warn"

[server]
ipc_socket_path = "$socket"
ws_bind = "127.0.0.1:$3"
max_subscribers = 20000
per_subscriber_buffer = 4096

[server.metrics]
bind = "127.0.0.1:$4"
EOF
    "${relay_core[@]}" "$server_bin" --config "$work/server.toml" >"$work/target.log" 2>&1 &
  else
    local compress=()
    [[ $mode == compressed ]] && compress=(--compress --dict "$dict")
    "${relay_core[@]}" "$relay_bin" --ipc-socket "$socket" --port "$3" "${compress[@]}" >"$work/target.log" 2>&1 &
  fi
  target_pid=$!
  started+=("$target_pid")
}

# Waits until /health answers with the wanted status ("any" accepts every HTTP answer).
wait_health() {  # port wanted
  local code
  for _ in $(seq 200); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "http://127.0.0.1:$1/health" || true)
    if [[ $code == "$2" || ($2 == any && $code != 000) ]]; then return 0; fi
    if ! kill -0 "$target_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "bench_fanout: relay on port $1 never became ready (last answer $code)" >&2
  cat "$work/target.log" >&2
  exit 1
}

# Runs the load client to its end; on_connected runs once all its subscribers are connected
# (the warm-up is running by then).
run_load() {  # port subscribers path warmup duration on_connected extra-args...
  local port=$1 subscribers=$2 path=$3 load_warmup=$4 load_duration=$5 on_connected=$6
  shift 6
  "${client_core[@]}" "$load_bin" --port "$port" --path "$path" --connections "$subscribers" \
    --warmup "$load_warmup" --duration "$load_duration" --connect-timeout "$connect_timeout" \
    --watch-pid "$target_pid" "$@" >"$work/load.json" 2>"$work/load.log" &
  local load_pid=$!
  started+=("$load_pid")
  while kill -0 "$load_pid" 2>/dev/null && ! grep -q "subscribers connected" "$work/load.log"; do sleep 0.05; done
  "$on_connected"
  if ! wait "$load_pid"; then
    echo "bench_fanout: load client failed" >&2
    cat "$work/load.log" >&2
    exit 1
  fi
  stop_pid "$load_pid"  # already ended; only forgets the PID
}

# Tags one summary line of the load client and appends it to the results.
record() {  # target mode subscribers rate
  python3 - "$@" "$work/load.json" >>"$results" <<'EOF'
import json, sys
target, mode, subscribers, rate, path = sys.argv[1:6]
row = json.loads(open(path).read())
row.update(target=target, mode=mode, subscribers=int(subscribers), rate=int(rate))
print(json.dumps(row))
EOF
}

run_scenario() {  # target mode subscribers rate
  local target=$1 mode=$2 subscribers=$3 rate=$4
  local ws_port=$next_port metrics_port=$((next_port + 1))
  next_port=$((next_port + 2))  # fresh ports: no run waits for the last one's TIME_WAIT sockets
  local path=/subscribe dict_args=()
  if [[ $mode == compressed ]]; then
    path='/subscribe?compress=true'
    dict_args=(--dict "$dict")
  fi
  echo "bench_fanout: $target $mode $subscribers x $rate/s" >&2
  start_simulator_paused "$rate"
  start_target "$target" "$mode" "$ws_port" "$metrics_port"
  wait_health "$ws_port" 200
  run_load "$ws_port" "$subscribers" "$path" "$warmup" "$duration" resume_simulator "${dict_args[@]}"
  record "$target" "$mode" "$subscribers" "$rate"
  stop_pid "$target_pid"
  stop_pid "$sim_pid"
}

# RSS with N subscribers connected and no events, minus RSS with none, divided by N.
run_idle() {  # subscribers
  local ws_port=$next_port metrics_port=$((next_port + 1))
  next_port=$((next_port + 2))
  echo "bench_fanout: server idle with $1 subscribers" >&2
  rm -f "$socket"  # no translator: nothing is published
  start_target server text "$ws_port" "$metrics_port"
  wait_health "$ws_port" any
  sleep 1
  local rss_pages
  rss_pages=$(cut -d' ' -f2 "/proc/$target_pid/statm")
  echo "$((rss_pages * $(getconf PAGESIZE) / 1024))" >"$work/idle_baseline_kib"
  run_load "$ws_port" "$1" /subscribe 2 1 true
  record server idle "$1" 0
  python3 - "$work/idle_baseline_kib" "$results" <<'EOF'
import json, sys
baseline = int(open(sys.argv[1]).read())
lines = open(sys.argv[2]).read().splitlines()
row = json.loads(lines[-1])
row["server_rss_kib_baseline"] = baseline
lines[-1] = json.dumps(row)
open(sys.argv[2], "w").write("\n".join(lines) + "\n")
EOF
  stop_pid "$target_pid"
}

: >"$results"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
[[ -f $dict ]] || echo "bench_fanout: no dictionary at $dict; compressed runs skipped" >&2
for scenario in $scenarios; do
  for mode in text compressed; do
    [[ $mode == compressed && ! -f $dict ]] && continue
    for target in $targets; do
      run_scenario "$target" "$mode" "${scenario%%:*}" "${scenario##*:}"
    done
  done
done
if ((idle_subscribers > 0)) && [[ " $targets " == *" server "* ]]; then
  run_idle "$idle_subscribers"
fi

commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
cpu_model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
python3 - "$results" "$commit" "$cpu_model" "$duration" "$warmup" "$load_start" "$load_end" <<'EOF' | tee "$results_md"
import json, sys
results_path, commit, cpu_model, duration, warmup, load_start, load_end = sys.argv[1:8]
rows = [json.loads(line) for line in open(results_path) if line.strip()]
runs = [r for r in rows if r["mode"] != "idle"]
idle = [r for r in rows if r["mode"] == "idle"]

def find(target, mode, subscribers, rate):
    for r in runs:
        if (r["target"], r["mode"], r["subscribers"], r["rate"]) == (target, mode, subscribers, rate):
            return r
    return None

def verdict(ok):
    return "PASS" if ok else "FAIL"

print("# Fan-out benchmark results\n")
print(f"Commit {commit}; {cpu_model}; relay under test on core 0, load client and simulator on core 1;")
print(f"warm-up {warmup} s, measurement window {duration} s per run; loopback only.")
print(f"Load average before {load_start}, after {load_end} (anything else running on core 0 shows as "
      "relay CPU % below 100 while delivered < offered).\n")
print("| relay | mode | subscribers × events/s | offered msg/s | delivered msg/s | CPU µs/msg | relay CPU % "
      "| p50 ms | p99 ms | payload B/msg | connected | closed by relay | client CPU % |")
print("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for r in runs:
    closed = r["close_frames"] + r["eofs"] + r["read_errors"] + r["protocol_errors"]
    print(f"| {r['target']} | {r['mode']} | {r['subscribers']:,} × {r['rate']:,} | {r['subscribers'] * r['rate']:,} "
          f"| {r['messages_per_s']:,.0f} | {r.get('server_cpu_us_per_message', 0):.3f} | {r.get('server_cpu_pct', 0):.0f} "
          f"| {r['p50_ms']:.2f} | {r['p99_ms']:.2f} | {r['payload_bytes_per_message']:.1f} | {r['open_at_start']:,} "
          f"| {closed:,} | {r['client_cpu_pct']:.0f} |")

print("\n## Targets\n")
print("| target | measured | verdict |")
print("|---|---|---|")
scenario_keys = sorted({(r["subscribers"], r["rate"]) for r in runs})
for subscribers, rate in scenario_keys:
    for mode in ("text", "compressed"):
        server, relay = find("server", mode, subscribers, rate), find("relay", mode, subscribers, rate)
        if server and relay and relay.get("server_cpu_us_per_message"):
            ratio = server["server_cpu_us_per_message"] / relay["server_cpu_us_per_message"]
            print(f"| CPU per message ≤ 1.5× floor, {mode}, {subscribers:,} × {rate:,} | {ratio:.2f}× | {verdict(ratio <= 1.5)} |")
for subscribers, rate in scenario_keys:
    text, compressed = find("server", "text", subscribers, rate), find("server", "compressed", subscribers, rate)
    if text and compressed and text.get("server_cpu_us_per_message"):
        ratio = compressed["server_cpu_us_per_message"] / text["server_cpu_us_per_message"]
        print(f"| compressed CPU per message ≤ 1.2× text, {subscribers:,} × {rate:,} | {ratio:.2f}× | {verdict(ratio <= 1.2)} |")
for mode in ("text", "compressed"):
    r = find("server", mode, 1000, 2000)
    if r:
        print(f"| p99 latency < 5 ms at 1,000 × 2,000, {mode} | {r['p99_ms']:.2f} ms | {verdict(r['p99_ms'] < 5)} |")
for r in idle:
    per = (r["server_rss_kib_start"] - r["server_rss_kib_baseline"]) * 1024 / max(r["open_at_start"], 1)
    print(f"| memory per idle subscriber ≤ 16 KiB at {r['open_at_start']:,} subscribers "
          f"| {per / 1024:.1f} KiB ({r['server_rss_kib_baseline']:,} → {r['server_rss_kib_start']:,} KiB) "
          f"| {verdict(per <= 16384 and r['open_at_start'] == r['connections'])} |")
text_bytes = sum(r["payload_bytes"] for r in runs if r["target"] == "server" and r["mode"] == "text")
text_messages = sum(r["messages"] for r in runs if r["target"] == "server" and r["mode"] == "text")
zst_bytes = sum(r["payload_bytes"] for r in runs if r["target"] == "server" and r["mode"] == "compressed")
zst_messages = sum(r["messages"] for r in runs if r["target"] == "server" and r["mode"] == "compressed")
if text_messages and zst_messages:
    ratio = (zst_bytes / zst_messages) / (text_bytes / text_messages)
    print(f"| compressed / JSON bytes ≤ 0.40 (simulator corpus) | {ratio:.3f} "
          f"({zst_bytes / zst_messages:.1f} / {text_bytes / text_messages:.1f} B per message) | {verdict(ratio <= 0.40)} |")

problems = [r for r in rows if any(r[k] for k in ("connect_errors", "handshake_errors", "protocol_errors",
                                                   "decompress_errors", "time_us_missing", "read_errors"))]
print("\nOffered: subscribers × event rate; delivered below offered means the relay (or the load client, "
      "see client CPU %) could not keep up. CPU µs/msg: the relay's user+system CPU time over the window "
      "divided by the messages the load client received in it. Connected: subscribers open when the window "
      "began. Closed by relay: connections the relay ended (Close frame or reset) from connect to the end of "
      "the window. Latency: receive wall-clock time minus the event's time_us (every text message; one "
      "compressed message in 16).")
for r in problems:
    print(f"\nErrors in {r['target']} {r['mode']} {r['subscribers']}: "
          + ", ".join(f"{k}={r[k]}" for k in ("connect_errors", "handshake_errors", "protocol_errors",
                                              "decompress_errors", "time_us_missing", "read_errors") if r[k]))
EOF
