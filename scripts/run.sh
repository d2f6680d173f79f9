#!/usr/bin/env bash
# Sets up, builds a release binary and runs the service with the bundled demo translator.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/bootstrap.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWHEEL_TESTS=OFF >/dev/null
cmake --build build/release

config=${1:-config/example.toml}
socket=/tmp/tarnwheel-translator.sock

# The demo translator: a gentle synthetic stream on the socket the example configuration names.
build/release/tools/tarnwheel-translator-sim serve --socket "$socket" --rate 20 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true' EXIT

echo "tarnwheel-server: subscribers ws://127.0.0.1:7400/subscribe, health http://127.0.0.1:7400/health, metrics http://127.0.0.1:9002/metrics (Ctrl-C stops)"
build/release/server/tarnwheel-server --config "$config"
