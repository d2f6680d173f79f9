#!/usr/bin/env bash
# Fan-out benchmark: tarnwheel-server against two single-threaded reference relays, same load.
#
#   scripts/bench_fanout.sh                  full table (about 20 minutes), also written to bench/results-fanout.md
#   scripts/bench_fanout.sh --quick 1000x50  one scenario (subscribers x events/s), each target and mode
#   scripts/bench_fanout.sh --search 1000    one max-rate search at that many subscribers, each target and mode
# Options: --targets "server floor gather" (default: all three for searches, server and floor
# otherwise), --modes "text compressed" (default: text for searches and --quick, both for the full
# table's scenarios), --skip-build. --quick and --search print their table on stdout only.
#
# Targets: "server" (tarnwheel-server, or BENCH_SERVER_BIN), "floor" (the reference relay: one
# send per message) and "gather" (the reference relay with --gather: one sendmsg per subscriber
# per turn, the upper bound). Each run starts the translator simulator, the target pinned to
# core 0 and the subscriber load client pinned to core 1 (the simulator shares core 1), all on
# loopback. Events start flowing once every subscriber is connected; the load client then warms
# up and samples the target's CPU time and RSS at the edges of its measurement window.
#
# The full table has four parts:
# - max-rate search, text, 100 / 1,000 / 10,000 subscribers, each target: the offered message rate
#   grows by BENCH_SEARCH_FACTOR per step from BENCH_SEARCH_START until a step fails (delivery
#   below 99% of offered, a subscriber lost, the target or the load client saturated: running or
#   waiting for its core >= 95% of the window, which on an idle machine is CPU >= 95%), then
#   BENCH_SEARCH_REFINE bisection steps; each step is a fresh run with short windows;
# - below saturation, 50,000 messages/s offered (100 x 500, 1,000 x 50, 10,000 x 5), text and
#   compressed, server and floor: CPU per message and latency;
# - memory per idle subscriber: the server with no translator and 10,000 subscribers;
# - BENCH_MANY_SUBSCRIBERS (100,000) subscribers on the server, all receiving a low event rate.
#
# Environment: BUILD_DIR (default build/bench), BENCH_SERVER_BIN, BENCH_DICT (dict/tarnwheel.dict),
# BENCH_PORT (first TCP port used, 19180), BENCH_DURATION / BENCH_WARMUP (scenario window and
# warm-up, 10 / 3 s), BENCH_SEARCH_WINDOW (2.5 s, stretched to hold 25 events, at most 8 s),
# BENCH_SEARCH_START (msg/s, 25000), BENCH_SEARCH_FACTOR (1.5), BENCH_SEARCH_REFINE (2),
# BENCH_SEARCH_SUBSCRIBERS ("100 1000 10000"), BENCH_SCENARIOS ("100:500 1000:50 10000:5"),
# BENCH_IDLE_SUBSCRIBERS (10000; 0 skips), BENCH_MANY_SUBSCRIBERS (100000; 0 skips),
# BENCH_MANY_RATE (events/s, 0.2), BENCH_MANY_DURATION (25 s).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build/bench}
duration=${BENCH_DURATION:-10}
warmup=${BENCH_WARMUP:-3}
search_window=${BENCH_SEARCH_WINDOW:-2.5}
search_warmup=1
search_min_events=25
search_max_window=8
search_start=${BENCH_SEARCH_START:-25000}
search_factor=${BENCH_SEARCH_FACTOR:-1.5}
search_refine=${BENCH_SEARCH_REFINE:-2}
search_max_steps=14
search_subscribers=${BENCH_SEARCH_SUBSCRIBERS-"100 1000 10000"}  # an empty list skips the part
scenarios=${BENCH_SCENARIOS-"100:500 1000:50 10000:5"}
idle_subscribers=${BENCH_IDLE_SUBSCRIBERS:-10000}
many_subscribers=${BENCH_MANY_SUBSCRIBERS:-100000}
many_rate=${BENCH_MANY_RATE:-0.2}
many_duration=${BENCH_MANY_DURATION:-25}
next_port=${BENCH_PORT:-19180}
dict=${BENCH_DICT:-$root/dict/tarnwheel.dict}
results_md=$root/bench/results-fanout.md

run_kind=full
quick_scenario=""
only_subscribers=""
targets=""
modes=""
skip_build=${BENCH_SKIP_BUILD:-0}
while (($#)); do
  case $1 in
    --quick) run_kind=quick; quick_scenario=${2:?--quick needs SUBSCRIBERSxRATE}; shift 2 ;;
    --search) run_kind=search; only_subscribers=${2:?--search needs a subscriber count}; shift 2 ;;
    --targets) targets=${2:?}; shift 2 ;;
    --modes) modes=${2:?}; shift 2 ;;
    --skip-build) skip_build=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench_fanout: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
if [[ $run_kind == quick && ! $quick_scenario =~ ^[0-9]+x[0-9.]+$ ]]; then
  echo "bench_fanout: --quick takes SUBSCRIBERSxEVENTS_PER_S, e.g. 1000x50" >&2
  exit 2
fi

server_bin=${BENCH_SERVER_BIN:-$build_dir/server/tarnwheel-server}
sim_bin=$build_dir/tools/tarnwheel-translator-sim
load_bin=$build_dir/bench/bench-fanout_load
relay_bin=$build_dir/bench/bench-reference_relay

if [[ $skip_build != 1 ]]; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWHEEL_BENCH=ON >/dev/null
  ninja -C "$build_dir" -j2 tarnwheel-server tarnwheel-translator-sim bench-fanout_load bench-reference_relay >/dev/null
fi

# The target and the load client each need a descriptor per subscriber. Raising the hard
# limit takes CAP_SYS_RESOURCE; without it the many-subscriber run shrinks to what fits.
files_margin=1000
largest=10000
[[ $run_kind == quick ]] && largest=${quick_scenario%%x*}
[[ $run_kind == search ]] && largest=$only_subscribers
[[ $run_kind == full ]] && ((many_subscribers > largest)) && largest=$many_subscribers
wanted_files=$((largest + files_margin))
if (($(ulimit -n) < wanted_files)); then
  ulimit -n "$wanted_files" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi
many_asked=$many_subscribers
if (($(ulimit -n) < wanted_files)); then
  echo "bench_fanout: open-file limit $(ulimit -n) (hard limit, not raisable here); $largest subscribers" \
       "need $wanted_files: raise it (ulimit -Hn $wanted_files, as root with CAP_SYS_RESOURCE, or in" \
       "/etc/security/limits.conf)" >&2
  if [[ $run_kind != full ]] || (($(ulimit -n) < 10000 + files_margin)); then exit 1; fi
  many_subscribers=$(($(ulimit -n) - files_margin))
  echo "bench_fanout: the $many_asked-subscriber run uses $many_subscribers subscribers" >&2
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

# Checks the kernel settings that 100,000 loopback connections need, raising them where it can.
# Prints the number of source addresses the load client needs; fails (status 1) with the
# settings still missing on stderr.
prepare_many() {  # subscribers
  local n=$1 missing=() ports_lo ports_hi ports
  read -r ports_lo ports_hi </proc/sys/net/ipv4/ip_local_port_range
  ports=$((ports_hi - ports_lo + 1))
  if (($(cat /proc/sys/fs/file-max) < 2 * n + 10000)); then
    sysctl -qw fs.file-max=$((2 * n + 10000)) 2>/dev/null || missing+=("fs.file-max >= $((2 * n + 10000))")
  fi
  if (($(cat /proc/sys/fs/nr_open) < n + 2000)); then
    missing+=("fs.nr_open >= $((n + 2000))")
  fi
  if (($(cat /proc/sys/net/core/somaxconn) < 256)); then  # the load client's handshakes in flight
    sysctl -qw net.core.somaxconn=256 2>/dev/null || missing+=("net.core.somaxconn >= 256")
  fi
  if ((${#missing[@]})); then
    echo "bench_fanout: $n subscribers need: ${missing[*]}" >&2
    return 1
  fi
  # Each source address can use the whole ephemeral range (ip_local_port_range: $ports ports);
  # half of it per address keeps the kernel's port search short.
  echo $(((n + ports / 2 - 1) / (ports / 2)))
}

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
max_subscribers = 1000000
per_subscriber_buffer = 4096

[server.metrics]
bind = "127.0.0.1:$4"
EOF
    "${relay_core[@]}" "$server_bin" --config "$work/server.toml" >"$work/target.log" 2>&1 &
  else
    local args=()
    [[ $mode == compressed ]] && args+=(--compress --dict "$dict")
    [[ $target == gather ]] && args+=(--gather)
    "${relay_core[@]}" "$relay_bin" --ipc-socket "$socket" --port "$3" "${args[@]}" >"$work/target.log" 2>&1 &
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
run_load() {  # port subscribers path warmup duration connect_timeout on_connected extra-args...
  local port=$1 subscribers=$2 path=$3 load_warmup=$4 load_duration=$5 connect_timeout=$6 on_connected=$7
  shift 7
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

# Tags the load client's summary line with the run's parameters (name=value pairs; numbers stay
# numbers) and appends it to the results.
record() {  # name=value...
  python3 - "$work/load.json" "$@" >>"$results" <<'EOF'
import json, sys
row = json.loads(open(sys.argv[1]).read())
for pair in sys.argv[2:]:
    name, value = pair.split("=", 1)
    try:
        row[name] = json.loads(value)
    except ValueError:
        row[name] = value
print(json.dumps(row))
EOF
}

# One run: simulator at `rate` events/s, the target, `subscribers` subscribers; the load client's
# summary lands in $work/load.json.
run_once() {  # target mode subscribers rate warmup window
  local target=$1 mode=$2 subscribers=$3 rate=$4
  local ws_port=$next_port metrics_port=$((next_port + 1))
  next_port=$((next_port + 2))  # fresh ports: no run waits for the last one's TIME_WAIT sockets
  local path=/subscribe dict_args=()
  if [[ $mode == compressed ]]; then
    path='/subscribe?compress=true'
    dict_args=(--dict "$dict")
  fi
  start_simulator_paused "$rate"
  start_target "$target" "$mode" "$ws_port" "$metrics_port"
  wait_health "$ws_port" 200
  run_load "$ws_port" "$subscribers" "$path" "$5" "$6" 60 resume_simulator "${dict_args[@]}"
  stop_pid "$target_pid"
  stop_pid "$sim_pid"
}

run_scenario() {  # target mode subscribers rate
  echo "bench_fanout: $1 $2 $3 x $4/s" >&2
  run_once "$1" "$2" "$3" "$4" "$warmup" "$duration"
  record part=scenario target="$1" mode="$2" subscribers="$3" rate="$4"
}

# Judges one search step from the load client's summary: prints "pass", or the failed criteria.
judge_step() {  # subscribers rate
  python3 - "$work/load.json" "$1" "$2" <<'EOF'
import json, sys
r = json.loads(open(sys.argv[1]).read())
subscribers, rate = int(sys.argv[2]), float(sys.argv[3])
offered = subscribers * rate * r["window_s"]
failed = []
lost = r["close_frames"] + r["eofs"] + r["read_errors"] + r["protocol_errors"]
if r["open_at_start"] < subscribers or lost:
    failed.append(f"lost {subscribers - r['open_at_start'] + lost} subscribers")
# A window holds a whole number of events per subscriber: one event each is within the noise.
if r["messages"] < 0.99 * offered - subscribers:
    failed.append(f"delivered {100 * r['messages'] / offered:.1f}%")
# Busy: on the CPU or waiting for it. On a shared core a process can be saturated at a low CPU %.
if r.get("server_busy_pct", 0) >= 95:
    failed.append(f"target saturated (CPU {r['server_cpu_pct']:.0f}%, busy {r['server_busy_pct']:.0f}%)")
if r["client_busy_pct"] >= 95:
    failed.append(f"load client saturated (CPU {r['client_cpu_pct']:.0f}%, busy {r['client_busy_pct']:.0f}%)")
print(", ".join(failed) if failed else "pass")
EOF
}

calc() { python3 -c "import math; print($1)"; }

# Max-rate search for one target: each step is a fresh run at an offered message rate; the
# rate grows geometrically until a step fails, then bisects between the last pass and the
# first failure. A step whose only failure is delivery while neither the target nor the load
# client was saturated (something else stalled, such as the simulator) is repeated once.
search() {  # target mode subscribers
  local target=$1 mode=$2 n=$3 lo="" hi="" msgs=$search_start refined=0 step verdict rate window repeated
  for ((step = 1; step <= search_max_steps; step++)); do
    rate=$(calc "$msgs / $n")
    window=$(calc "min(max($search_window, $search_min_events / $rate), $search_max_window)")
    repeated=0
    while :; do
      echo "bench_fanout: search $target $mode $n subscribers, step $step: $(calc "round($msgs)") msg/s" >&2
      run_once "$target" "$mode" "$n" "$rate" "$search_warmup" "$window"
      verdict=$(judge_step "$n" "$rate")
      if [[ $verdict == "delivered "* && $verdict != *,* && $repeated == 0 ]] &&
         python3 -c "import json,sys; r=json.load(open(sys.argv[1])); sys.exit(r.get('server_busy_pct',0) >= 80 or r['client_busy_pct'] >= 80)" "$work/load.json"; then
        repeated=1
        echo "bench_fanout: $verdict with neither target nor client saturated; repeating the step" >&2
        continue
      fi
      break
    done
    record part=search target="$target" mode="$mode" subscribers="$n" rate="$rate" offered="$msgs" step="$step" \
      verdict="$verdict"
    echo "bench_fanout:   $verdict" >&2
    if [[ $verdict == pass ]]; then lo=$msgs; else hi=$msgs; fi
    if [[ -z $hi ]]; then
      msgs=$(calc "$lo * $search_factor")
    elif [[ -z $lo ]]; then
      msgs=$(calc "$hi / $search_factor")
    elif ((refined < search_refine)); then
      refined=$((refined + 1))
      msgs=$(calc "math.sqrt($lo * $hi)")
    else
      break
    fi
  done
}

# RSS with N subscribers connected and no events, minus RSS with none, divided by N.
run_idle() {  # subscribers
  local ws_port=$next_port metrics_port=$((next_port + 1)) baseline
  next_port=$((next_port + 2))
  echo "bench_fanout: server idle with $1 subscribers" >&2
  rm -f "$socket"  # no translator: nothing is published
  start_target server text "$ws_port" "$metrics_port"
  wait_health "$ws_port" any
  sleep 1
  baseline=$(($(cut -d' ' -f2 "/proc/$target_pid/statm") * $(getconf PAGESIZE) / 1024))
  run_load "$ws_port" "$1" /subscribe 2 1 60 true
  record part=idle target=server mode=text subscribers="$1" rate=0 server_rss_kib_baseline="$baseline"
  stop_pid "$target_pid"
}

# Many subscribers on the server, spread over several source addresses, all receiving a low
# event rate; RSS before the first connection is the baseline.
run_many() {  # subscribers rate
  local sources ws_port=$next_port metrics_port=$((next_port + 1)) baseline
  next_port=$((next_port + 2))
  if ! sources=$(prepare_many "$1"); then
    echo "bench_fanout: skipping the $1-subscriber run" >&2
    return 0
  fi
  echo "bench_fanout: server with $1 subscribers at $2 events/s ($sources source addresses)" >&2
  start_simulator_paused "$2"
  start_target server text "$ws_port" "$metrics_port"
  wait_health "$ws_port" 200
  sleep 1
  baseline=$(($(cut -d' ' -f2 "/proc/$target_pid/statm") * $(getconf PAGESIZE) / 1024))
  run_load "$ws_port" "$1" /subscribe 3 "$many_duration" 300 resume_simulator --source-addresses "$sources"
  record part=many target=server mode=text subscribers="$1" rate="$2" server_rss_kib_baseline="$baseline" \
    source_addresses="$sources" asked="$many_asked" file_limit="$(ulimit -n)"
  stop_pid "$target_pid"
  stop_pid "$sim_pid"
}

# The commit measured, taken before the runs (a commit made meanwhile does not change the binaries).
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [[ -n $(git -C "$root" status --porcelain -- server core 2>/dev/null) ]]; then commit+=" (server/ or core/ modified)"; fi
[[ -n ${BENCH_SERVER_BIN:-} ]] && commit+="; server binary $BENCH_SERVER_BIN"
: >"$results"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
started_at=$(date +%s)
have_dict=1
[[ -f $dict ]] || { have_dict=0; echo "bench_fanout: no dictionary at $dict; compressed runs skipped" >&2; }
runnable_modes() {  # modes...
  local m
  for m in "$@"; do [[ $m == compressed && $have_dict == 0 ]] || echo "$m"; done
}

case $run_kind in
  quick)
    for mode in $(runnable_modes ${modes:-text}); do
      for target in ${targets:-server floor}; do
        run_scenario "$target" "$mode" "${quick_scenario%%x*}" "${quick_scenario##*x}"
      done
    done
    ;;
  search)
    for mode in $(runnable_modes ${modes:-text}); do
      for target in ${targets:-server floor gather}; do search "$target" "$mode" "$only_subscribers"; done
    done
    ;;
  full)
    for n in $search_subscribers; do
      for target in ${targets:-server floor gather}; do search "$target" text "$n"; done
    done
    for scenario in $scenarios; do
      for mode in $(runnable_modes ${modes:-text compressed}); do
        for target in ${targets:-server floor}; do
          run_scenario "$target" "$mode" "${scenario%%:*}" "${scenario##*:}"
        done
      done
    done
    if ((idle_subscribers > 0)); then run_idle "$idle_subscribers"; fi
    if ((many_subscribers > 0)); then run_many "$many_subscribers" "$many_rate"; fi
    ;;
esac

cpu_model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
report() {
  python3 "$root/bench/fanout_report.py" "$results" --commit "$commit" --cpu "$cpu_model" \
    --load "$load_start" "$(cut -d' ' -f1-3 /proc/loadavg)" --minutes "$((($(date +%s) - started_at + 59) / 60))" \
    --scenario-window "$warmup" "$duration"
}
if [[ $run_kind == full ]]; then
  report | tee "$results_md"
else
  report
fi
