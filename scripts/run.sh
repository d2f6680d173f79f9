#!/usr/bin/env bash
# Runs the service on this machine with the bundled translator simulator: sets up, builds a
# release binary, checks that the configuration's addresses are free, starts the simulator
# unless a translator already listens on the configured socket, waits until the server
# answers and prints its addresses. Ctrl-C stops both; the exit status is the server's.
#
#   scripts/run.sh [CONFIG]     (default config/example.toml)
#
# With TARNWHEEL_SERVER_BIN and TRANSLATOR_SIM_BIN set, those binaries are used as they are
# and nothing is installed or built.
set -euo pipefail

config=$(realpath -e "${1:-$(dirname "$0")/../config/example.toml}")
cd "$(dirname "$0")/.."

if [[ -n ${TARNWHEEL_SERVER_BIN:-} && -n ${TRANSLATOR_SIM_BIN:-} ]]; then
  server_bin=$TARNWHEEL_SERVER_BIN
  sim_bin=$TRANSLATOR_SIM_BIN
else
  ./scripts/bootstrap.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWHEEL_TESTS=OFF >/dev/null
  cmake --build build/release --target tarnwheel-server tarnwheel-translator-sim
  server_bin=build/release/server/tarnwheel-server
  sim_bin=build/release/tools/tarnwheel-translator-sim
fi

ready_timeout=30  # seconds the server gets to answer on both listeners
sim_timeout=10    # seconds the simulator gets to accept connections on its socket

# The configuration's translator socket, ws_bind and metrics bind address, one per line.
read_addresses() { /usr/bin/python3 scripts/config_addresses.py "$config"; }

# Exits 1 with a message naming each listen address that cannot be bound right now.
check_addresses_free() { /usr/bin/python3 scripts/check_addresses_free.py "$@"; }

# True when something accepts connections on the translator socket.
translator_listening() { /usr/bin/python3 scripts/translator_listening.py "$1"; }

# Sets `status` to the status code of a GET, 000 when nothing answers. No command
# substitution: a signal trapped inside one runs its handler in the subshell.
http_status() {
  curl -g -s -o /dev/null -m 2 -w '%{http_code}\n' "$1" >"$probe_out" 2>/dev/null || true
  read -r status <"$probe_out" || status=000
}

server_ready() {
  http_status "http://$ws_bind/health"
  [[ $status == 200 || $status == 503 ]] || return 1  # 503 until the translator link is up
  http_status "http://$metrics_bind/metrics"
  [[ $status == 200 ]]
}

if ! addresses=$(read_addresses 2>/dev/null); then
  exec "$server_bin" --config "$config"  # reports the configuration error and exits 1
fi
mapfile -t address <<<"$addresses"
translator=${address[0]} ws_bind=${address[1]} metrics_bind=${address[2]}

if ! check_addresses_free "$ws_bind" "$metrics_bind"; then
  echo "run.sh: tarnwheel-server not started; free the address or change $config" >&2
  exit 1
fi

sim="" server="" signals=0 probe_out=$(mktemp)
stop() {
  if [[ -n $server ]] && kill -0 "$server" 2>/dev/null; then kill -INT "$server" 2>/dev/null || true; fi
  if [[ -n $sim ]]; then kill -TERM "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  rm -f "$probe_out"
}
trap stop EXIT
# Ctrl-C (or SIGTERM) stops the server the way it expects: with SIGINT.
on_signal() {
  signals=$((signals + 1))
  if [[ -n $server ]]; then kill -INT "$server" 2>/dev/null || true; fi
}
trap on_signal INT TERM

# The simulator replaces a socket file at its path; one that a running translator listens on
# is used as it is.
if translator_listening "$translator"; then
  translator_note="$translator (a translator already listens there; no simulator started)"
else
  "$sim_bin" serve --socket "$translator" --rate 20 &
  sim=$!
  translator_note="$translator (simulator, 20 events/s)"
  # The server starts once the simulator accepts connections, so that its first attempt
  # reaches it instead of logging "translator unreachable".
  deadline=$((SECONDS + sim_timeout))
  until ((signals)) || translator_listening "$translator"; do
    if ! kill -0 "$sim" 2>/dev/null; then
      echo "run.sh: the translator simulator stopped; its message above says why" >&2
      exit 1
    fi
    if ((SECONDS >= deadline)); then
      echo "run.sh: the translator simulator did not accept connections on $translator within ${sim_timeout}s" >&2
      exit 1
    fi
    sleep 0.1
  done
  if ((signals)); then exit 130; fi  # interrupted before the server was started
fi

"$server_bin" --config "$config" &
server=$!
if ((signals)); then kill -INT "$server" 2>/dev/null || true; fi

deadline=$((SECONDS + ready_timeout))
until ((signals)) || server_ready; do
  if ! kill -0 "$server" 2>/dev/null; then
    ((signals)) && break
    status=0
    wait "$server" || status=$?
    echo "run.sh: tarnwheel-server failed to start (exit status $status); its log above says why" >&2
    exit 1
  fi
  if ((SECONDS >= deadline)); then
    echo "run.sh: tarnwheel-server did not answer on $ws_bind and $metrics_bind within ${ready_timeout}s" >&2
    exit 1
  fi
  sleep 0.2
done
if ((!signals)) && [[ -n $sim ]] && ! kill -0 "$sim" 2>/dev/null; then
  echo "run.sh: the translator simulator stopped; its message above says why" >&2
  exit 1
fi

((signals)) || cat <<EOF
tarnwheel-server is running (Ctrl-C stops it)
  subscribers  ws://$ws_bind/subscribe
  health       http://$ws_bind/health
  metrics      http://$metrics_bind/metrics  (the same on http://$ws_bind/metrics)
  translator   $translator_note
EOF

# A trapped signal cuts wait short (status above 128); then wait again for the real status.
while :; do
  before=$signals status=0
  wait "$server" || status=$?
  ((status > 128 && signals != before)) || break
done
exit "$status"
